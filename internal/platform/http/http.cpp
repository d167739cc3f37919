// The parts of the client that do not depend on the OS: URL checks, reason phrases, error
// wording, the headers to send and the choice of proxy.
#include "internal/platform/http/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

namespace vek::platform::http {

namespace internal {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
// Maps ASCII letters only, whatever the locale, so bytes from 0x80 up come through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// The sizes are compared first because std::equal reads as many characters from b as a holds.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

bool IsUnreserved(char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=';
}

// Bytes of a host name as written in a URL: the characters a registered name or an escape may
// use, and any non-ASCII byte (an international name, converted when it is looked up).
bool IsHostByte(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || IsUnreserved(c) || IsSubDelim(c) || c == '%';
}

// Bytes sent as they are in a request target; everything else is percent-encoded.
bool IsTargetByte(char c, bool query) {
  return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '%' ||
         (query && c == '?');
}

// '%' passes through, so text that is already escaped is not escaped twice: "a b%20c" becomes
// "a%20b%20c". Each byte stands alone, so a two-byte UTF-8 character turns into two escapes.
std::string EscapeTarget(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsTargetByte(c, query)) {
      out.push_back(c);
    } else {
      // A plain char may be negative from 0x80 up, and the shift would then give an index outside
      // kHex.
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

bool IsTokenChar(char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return IsAlnum(c) || kSpecials.find(c) != std::string_view::npos;
}

// The check for empty text is needed because std::all_of is true for an empty range.
bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A dotted quad of four decimal parts. `canonical`: inet_pton's form only, no part with a
// leading zero (libcurl and WinHTTP take "127.0.0.08" for a name and ask the resolver).
std::optional<uint32_t> ParseIPv4(std::string_view s, bool canonical = false) {
  uint32_t addr = 0;
  int parts = 0;
  while (parts < 4) {
    size_t n = 0;
    // Up to four digits are read, so that a part with more than three is noticed and refused
    // below. This also keeps v at 9999 or less, far from overflow.
    uint32_t v = 0;
    while (n < s.size() && IsDigit(s[n]) && n < 4) v = v * 10 + static_cast<uint32_t>(s[n++] - '0');
    if (n == 0 || n > 3 || v > 255 || (canonical && n > 1 && s[0] == '0')) return std::nullopt;
    addr = (addr << 8) | v;
    s.remove_prefix(n);
    ++parts;
    if (parts < 4) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;
  return addr;
}

// Takes 0 to 65535, zero included. Five digits give at most 99999, so atoi cannot overflow.
// NoProxyMatches also reads the prefix length of an address range with it.
std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), IsDigit)) return std::nullopt;
  const int v = std::atoi(std::string(s).c_str());
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// A scheme other than https gets 80, even one that ValidateRequest later refuses.
uint16_t DefaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Url keeps an IPv6 address without brackets, so they are put back around a host with a colon. The
// port appears only if explicit_port is set. The target comes last, and ResolveReference relies on
// that to cut it off again.
std::string Rebuild(const Url& u) {
  std::string out = u.scheme + "://";
  if (!u.userinfo.empty()) out += u.userinfo + "@";
  out += u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (u.explicit_port) out += ":" + std::to_string(u.port);
  return out + u.target;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost") || host == "::1") return true;
  const auto v4 = ParseIPv4(host, true);
  return v4 && (*v4 >> 24) == 127;
}

// An unknown code gives an empty text, on which StatusLine prints the number alone.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// The given reason wins over the table: 404 with " Nope " gives "404 Nope", 404 with nothing gives
// "404 Not Found", and 299 with nothing gives "299".
std::string StatusLine(int code, std::string_view reason) {
  reason = Trim(reason);
  if (reason.empty()) reason = StatusText(code);
  if (reason.empty()) return std::to_string(code);
  return fmt::format("{} {}", code, reason);
}

// Control bytes come out as escapes, so the quoted text stays on one line and cannot end its own
// quotes early. Bytes from 0x80 up are copied, which keeps UTF-8 text legible.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The test uses the unsigned b, since a negative char would count as below 0x20 and
        // non-ASCII text would be escaped.
        if (b < 0x20 || b == 0x7f) {
          out += fmt::format("\\x{:02x}", b);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Turns "POST" into "Post" for error texts. The arithmetic on the first letter holds only because
// ToLower has already run.
std::string MethodWord(std::string_view method) {
  std::string out = ToLower(method);
  if (!out.empty() && IsAlpha(out[0])) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace internal

// Hides the password and leaves the rest as written: "user:pw@proxy:3128" becomes
// "user:***@proxy:3128". It searches the raw text without ParseUrl, so it also serves for text
// that ParseUrl refuses.
std::string RedactedUrl(std::string_view url) {
  // A proxy is often written without its scheme ("user:pw@proxy:3128"); its authority then
  // starts the text.
  const size_t scheme_end = url.find("://");
  const size_t auth_begin = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t auth_end = std::min(url.find_first_of("/?#", auth_begin), url.size());
  const std::string_view authority = url.substr(auth_begin, auth_end - auth_begin);
  // The last '@' ends the userinfo, as in ParseUrl, so a password that contains an '@' is hidden
  // whole.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // The first colon parts the user name from the password. Without one there is only a name, and
  // the text comes back unchanged.
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_begin + colon + 1));
  out += "***";
  out += url.substr(auth_begin + at);
  return out;
}

namespace internal {

// The URL is redacted here, so callers may pass it as written. Do uses this form because the
// method and URL of a redirected hop can differ from those in the Request.
Error RequestError(std::string_view method, std::string_view url, Error cause) {
  return Error::Wrap(fmt::format("{} {}", MethodWord(method), Quote(RedactedUrl(url))),
                     std::move(cause));
}

Error RequestError(const Request& req, Error cause) {
  return RequestError(req.method, req.url, std::move(cause));
}

// Splits the text from left to right into scheme, authority, path and query. It accepts any
// well-formed scheme and an empty host; ValidateRequest and ProxyFor turn those away. On success
// the scheme is in lower case, port is filled in, target starts with '/' and normalized ends with
// target. Other functions here build on these four rules.
std::expected<Url, Error> ParseUrl(std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return std::unexpected(Error("invalid control character in URL"));
  }
  Url u;
  const size_t colon = s.find(':');
  // Without a colon the scheme is cut to nothing and fails the test below, so the later
  // substr(colon + 1) does not run with npos.
  const std::string_view scheme = s.substr(0, colon == std::string_view::npos ? 0 : colon);
  if (scheme.empty() || !IsAlpha(scheme[0]) ||
      !std::all_of(scheme.begin(), scheme.end(),
                   [](char c) { return IsAlnum(c) || c == '+' || c == '-' || c == '.'; })) {
    return std::unexpected(Error("missing protocol scheme"));
  }
  u.scheme = ToLower(scheme);
  std::string_view rest = s.substr(colon + 1);
  // The fragment is dropped before the authority is cut out, so an '@' or ':' behind the '#'
  // cannot be taken for part of the host.
  rest = rest.substr(0, rest.find('#'));
  std::string_view path_query;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t auth_end = std::min(rest.find_first_of("/?"), rest.size());
    std::string_view hostport = rest.substr(0, auth_end);
    path_query = rest.substr(auth_end);
    // The last '@' is the divider. An earlier one lands in the userinfo and is refused there,
    // since it has to be written as %40.
    const size_t at = hostport.rfind('@');
    if (at != std::string_view::npos) {
      u.userinfo = std::string(hostport.substr(0, at));
      hostport.remove_prefix(at + 1);
      for (char c : u.userinfo) {
        if (!IsUnreserved(c) && !IsSubDelim(c) && c != ':' && c != '%') {
          return std::unexpected(Error("invalid userinfo"));
        }
      }
    }
    std::string_view port_part;
    if (hostport.starts_with("[")) {
      const size_t close = hostport.find(']');
      if (close == std::string_view::npos) return std::unexpected(Error("missing ']' in host"));
      // The host is stored without its brackets: "[::1]:8080" gives the host "::1" and the port
      // part ":8080".
      u.host = std::string(hostport.substr(1, close - 1));
      port_part = hostport.substr(close + 1);
      if (!port_part.empty() && port_part[0] != ':') {
        return std::unexpected(Error(fmt::format("invalid port {} after host", Quote(port_part))));
      }
      for (char c : u.host) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != '%' &&
            !IsUnreserved(c)) {
          return std::unexpected(Error(
              fmt::format("invalid character {} in host name", Quote(std::string_view(&c, 1)))));
        }
      }
    } else {
      // An IPv6 address without brackets fails here: "::1" splits into the host ":" and the port
      // part ":1", and ':' is not a host byte.
      const size_t port_colon = hostport.rfind(':');
      u.host = std::string(hostport.substr(0, port_colon));
      if (port_colon != std::string_view::npos) port_part = hostport.substr(port_colon);
      for (char c : u.host) {
        if (!IsHostByte(c)) {
          return std::unexpected(Error(
              fmt::format("invalid character {} in host name", Quote(std::string_view(&c, 1)))));
        }
      }
    }
    // port_part still begins with its colon. A lone colon, as in "host:", counts as no port and
    // gets the default.
    if (port_part.size() > 1) {
      const auto port = ParsePort(port_part.substr(1));
      if (!port) {
        return std::unexpected(Error(fmt::format("invalid port {} after host", Quote(port_part))));
      }
      u.port = *port;
      u.explicit_port = true;
    }
  } else {
    path_query = rest;
  }
  if (!u.explicit_port) u.port = DefaultPort(u.scheme);
  const size_t q = path_query.find('?');
  const std::string_view path = path_query.substr(0, q);
  u.target = path.starts_with("/") ? EscapeTarget(path, false) : "/" + EscapeTarget(path, false);
  if (q != std::string_view::npos) u.target += "?" + EscapeTarget(path_query.substr(q + 1), true);
  // Rebuild reads the other fields, so this has to be the last step.
  u.normalized = Rebuild(u);
  return u;
}

namespace {

// RFC 3986, 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  // Each round moves one segment from in to out or resolves a dot segment: "/a/b/../c" builds
  // "/a/b", falls back to "/a" and ends as "/a/c".
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // When out is already empty, ".." has nothing to take back: "/../x" gives "/x".
      const size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 to skip the segment's own leading slash, which moves over with it.
      // From 0 it would find that slash, take nothing and loop without end.
      const size_t next = in.find('/', 1);
      const size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

// The colon must follow scheme characters only: "mailto:x" has a scheme, while "/a:b" is a plain
// path.
bool HasScheme(std::string_view ref) {
  const size_t colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(ref[0])) return false;
  return std::all_of(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char c) { return IsAlnum(c) || c == '+' || c == '-' || c == '.'; });
}

}  // namespace

// Sorts the reference by how it begins: a scheme, "//", a path, or nothing but a query. Each way
// ends in ParseUrl, so the result passes the same checks as a caller's URL, and escapes already in
// base.target stay as they are. base must come from ParseUrl, since its authority is found by
// cutting target off the end of normalized.
std::expected<Url, Error> ResolveReference(const Url& base, std::string_view location) {
  std::string_view ref = Trim(location);
  ref = ref.substr(0, ref.find('#'));
  if (HasScheme(ref)) return ParseUrl(ref);
  if (ref.starts_with("//")) return ParseUrl(base.scheme + ":" + std::string(ref));
  // The authority of the base as written, then a new target.
  const std::string authority =
      base.normalized.substr(0, base.normalized.size() - base.target.size());
  const size_t base_q = base.target.find('?');
  const std::string_view base_path = std::string_view(base.target).substr(0, base_q);
  const size_t q = ref.find('?');
  const std::string_view ref_path = ref.substr(0, q);
  const std::string_view ref_query = q == std::string_view::npos ? "" : ref.substr(q);
  std::string path;
  std::string_view query = ref_query;
  // An empty path keeps the base's path, and its query too unless the reference brings one. From
  // "/a?x=1", "?y=2" leads to "/a?y=2" and "#top" to "/a?x=1".
  if (ref_path.empty()) {
    path = base_path;
    if (q == std::string_view::npos && base_q != std::string::npos) {
      query = std::string_view(base.target).substr(base_q);
    }
  } else if (ref_path.starts_with("/")) {
    path = RemoveDotSegments(ref_path);
  } else {
    // The reference replaces what follows the last slash of the base path: "/a/b" and "../c" merge
    // to "/a/../c", which becomes "/c".
    const size_t slash = base_path.rfind('/');
    const std::string merged =
        std::string(base_path.substr(0, slash == std::string_view::npos ? 0 : slash + 1)) +
        std::string(ref_path);
    path = RemoveDotSegments(merged.starts_with("/") ? merged : "/" + merged);
  }
  return ParseUrl(authority + path + std::string(query));
}

bool SameOrigin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && EqualFold(a.host, b.host) && a.port == b.port;
}

// The port is written even when it is the default, so a refusal caused by the port alone can be
// seen in the message.
std::string Origin(const Url& u) {
  const std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return fmt::format("{}://{}:{}", u.scheme, ToLower(host), u.port);
}

// A default gives way when the caller sets a header of the same name in any letter case. The
// caller's headers follow the defaults in their own order, repeated names included.
std::vector<Header> EffectiveHeaders(const Request& req) {
  std::vector<Header> own = {{"User-Agent", std::string(kUserAgent)}, {"Accept", "*/*"}};
  if (req.method == "POST") own.push_back({"Content-Type", "application/octet-stream"});
  std::vector<Header> out;
  for (auto& h : own) {
    const bool replaced = std::any_of(req.headers.begin(), req.headers.end(),
                                      [&](const Header& r) { return EqualFold(r.name, h.name); });
    if (!replaced) out.push_back(std::move(h));
  }
  out.insert(out.end(), req.headers.begin(), req.headers.end());
  return out;
}

// Walks the comma-separated list and returns true at the first entry that covers the host. An
// entry that cannot be read is skipped and does not end the search.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host_in, uint16_t port) {
  std::string host = ToLower(host_in);
  while (!host.empty() && host.back() == '.') host.pop_back();
  // Set only for a dotted quad. It makes address ranges apply and switches off the subdomain match
  // further down.
  const auto host_ip = ParseIPv4(host);
  while (!no_proxy.empty()) {
    const size_t comma = std::min(no_proxy.find(','), no_proxy.size());
    std::string entry = ToLower(Trim(no_proxy.substr(0, comma)));
    // The last entry has no comma behind it, and the bound keeps remove_prefix from going past the
    // end.
    no_proxy.remove_prefix(std::min(comma + 1, no_proxy.size()));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An entry may name a port ("host:443", "[::1]:443"); a bare IPv6 address has several
    // colons and no port.
    std::optional<uint16_t> entry_port;
    if (entry.starts_with("[")) {
      const size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') {
        entry_port = ParsePort(std::string_view(entry).substr(close + 2));
        if (!entry_port) continue;
      }
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      const size_t c = entry.find(':');
      entry_port = ParsePort(std::string_view(entry).substr(c + 1));
      if (!entry_port) continue;
      entry.resize(c);
    }
    if (entry_port && *entry_port != port) continue;
    if (const size_t slash = entry.find('/'); slash != std::string::npos) {
      const auto net = ParseIPv4(std::string_view(entry).substr(0, slash));
      const auto bits = ParsePort(std::string_view(entry).substr(slash + 1));
      if (!net || !bits || *bits > 32 || !host_ip) continue;
      const uint32_t mask = *bits == 0 ? 0 : ~uint32_t{0} << (32 - *bits);
      if ((*net & mask) == (*host_ip & mask)) return true;
      continue;
    }
    std::string_view domain = entry;
    // "example.com", ".example.com" and "*.example.com" all reduce to the same domain, and each
    // matches both that domain and its subdomains.
    if (domain.starts_with("*.")) domain.remove_prefix(2);
    if (domain.starts_with(".")) domain.remove_prefix(1);
    while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    if (domain.empty()) continue;
    if (host == domain) return true;
    // The suffix must begin after a dot: "api.example.com" matches "example.com", but
    // "myexample.com" does not. IPv4 hosts are left out, or the entry "0.0.1" would match
    // 10.0.0.1.
    if (host.size() > domain.size() && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.' && !host_ip) {
      return true;
    }
  }
  return false;
}

// Unset and empty variables look alike to the caller, and ProxyFor treats both as not configured.
std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// An empty optional means a direct connection. An error means that the proxy setting cannot be
// used, and Do then fails the request instead of connecting directly. The lower-case variables are
// asked first, the upper-case ones only if those are empty.
std::expected<std::optional<ProxyChoice>, Error> ProxyFor(const Url& url, GetEnvFunc get_env) {
  // Only https traffic goes through a proxy: the agent speaks plain http to nothing but local
  // test servers.
  if (url.scheme != "https") return std::nullopt;
  std::string proxy = get_env("https_proxy");
  if (proxy.empty()) proxy = get_env("HTTPS_PROXY");
  if (proxy.empty()) return std::nullopt;
  std::string no_proxy = get_env("no_proxy");
  if (no_proxy.empty()) no_proxy = get_env("NO_PROXY");
  // This comes before the proxy address is parsed, so an exempt host can be reached even when that
  // address is malformed.
  if (NoProxyMatches(no_proxy, url.host, url.port)) return std::nullopt;
  // Every error below quotes the address as written, less its password.
  const std::string written = RedactedUrl(proxy);
  // Without this, ParseUrl would take "proxy" in "proxy:3128" for the scheme.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto parsed = ParseUrl(proxy);
  if (!parsed) {
    return std::unexpected(
        Error::Wrap(fmt::format("invalid proxy address {}", Quote(written)), parsed.error()));
  }
  if (parsed->scheme == "https") {
    return std::unexpected(
        Error(fmt::format("invalid proxy address {}: an https:// proxy is not supported; give "
                          "the proxy's address with http:// (the connection to the server "
                          "stays encrypted end to end)",
                          Quote(written))));
  }
  if (parsed->scheme != "http") {
    return std::unexpected(Error(fmt::format("invalid proxy address {}: unsupported scheme {}",
                                             Quote(written), Quote(parsed->scheme))));
  }
  if (parsed->host.empty()) {
    return std::unexpected(Error(fmt::format("invalid proxy address {}: no host", Quote(written))));
  }
  if (!parsed->explicit_port) {
    // Written out, so neither library picks a default port of its own.
    parsed->explicit_port = true;
    parsed->normalized = Rebuild(*parsed);
  }
  return ProxyChoice{std::move(*parsed)};
}

}  // namespace internal

// An empty result means the URL is accepted: https to any host, http only to a loopback host. Do
// does not make this check, so a caller that needs it has to ask before sending.
MaybeError RequireConfidential(std::string_view url_text) {
  const auto url = internal::ParseUrl(url_text);
  if (!url)
    return Error::Wrap(fmt::format("parse {}", internal::Quote(RedactedUrl(url_text))),
                       url.error());
  if (url->scheme == "https") return std::nullopt;
  if (url->scheme == "http" && internal::IsLoopbackHost(url->host)) return std::nullopt;
  return Error(fmt::format("https is required, not plain {} to another machine: {}", url->scheme,
                           internal::Quote(RedactedUrl(url_text))));
}

// Do calls this before anything is sent; an empty result means the request passes. The method is
// tested first, so by the time the body is checked it can only be GET or POST.
MaybeError ValidateRequest(const Request& req) {
  using internal::Quote;
  if (req.method != "GET" && req.method != "POST") {
    // Both outcomes refuse the method; the token test only picks the wording.
    if (!internal::IsToken(req.method)) {
      return Error(fmt::format("invalid method {}", Quote(req.method)));
    }
    return Error(fmt::format("unsupported method {}", Quote(req.method)));
  }
  auto url = internal::ParseUrl(req.url);
  if (!url) {
    return Error::Wrap(fmt::format("parse {}", Quote(RedactedUrl(req.url))), url.error());
  }
  if (url->scheme != "http" && url->scheme != "https") {
    return internal::RequestError(
        req, Error(fmt::format("unsupported protocol scheme {}", Quote(url->scheme))));
  }
  // ParseUrl lets this case through: "http:/x" has no "//" and so no host.
  if (url->host.empty()) {
    return internal::RequestError(req, Error("http: no Host in request URL"));
  }
  if (req.method == "GET" && !req.body.empty()) {
    return internal::RequestError(req, Error("a GET request carries no body"));
  }
  for (const auto& h : req.headers) {
    if (!internal::IsToken(h.name)) {
      return Error(fmt::format("invalid header field name {}", Quote(h.name)));
    }
    for (char c : h.value) {
      // A line break inside a value would start a new header line in the request, and a NUL would
      // cut the value short wherever it is handled as a C string.
      if (c == '\r' || c == '\n' || c == '\0') {
        return Error(fmt::format("invalid header field value for {}", Quote(h.name)));
      }
    }
  }
  return std::nullopt;
}

namespace internal {

// Without brackets the last group of an IPv6 address would run into the port: "::1" and 443 give
// "[::1]:443".
std::string HostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {
// The prefix brings its own trailing space, so the formats below put it straight before their
// text. It marks a failure on the way to the proxy, not to the server.
std::string_view ProxyPrefix(bool via_proxy) { return via_proxy ? "proxyconnect tcp: " : ""; }
}  // namespace

Error LookupError(bool via_proxy, std::string_view host) {
  return Error(fmt::format("{}lookup {}: no such host", ProxyPrefix(via_proxy), host));
}

Error DialError(bool via_proxy, std::string_view address, std::string_view why) {
  return Error(fmt::format("{}dial tcp {}: connect: {}", ProxyPrefix(via_proxy), address, why));
}

Error DialTimeoutError(bool via_proxy, std::string_view address) {
  return Error(fmt::format("{}dial tcp {}: i/o timeout", ProxyPrefix(via_proxy), address));
}

Error HandshakeError(std::string_view detail) {
  return Error(fmt::format("tls: handshake failed: {}", detail));
}

Error CertificateError(std::string_view cause) {
  return Error(fmt::format("tls: failed to verify certificate: {}", cause));
}

std::string NameMismatch(std::string_view names, std::string_view wanted) {
  if (names.empty()) return fmt::format("x509: certificate is not valid for {}", wanted);
  return fmt::format("x509: certificate is valid for {}, not {}", names, wanted);
}

Error MalformedResponseError(std::string_view detail) {
  return Error(fmt::format("malformed HTTP response: {}", detail));
}

Error HeadTooLargeError(std::string_view detail) {
  return Error(fmt::format("server response headers too large: {}", detail));
}

// Gives the time left, rounded up, plus one second, so a timeout set from it runs out after the
// deadline itself: 1500.2 ms left gives 2501. No deadline gives 0, and one already past gives
// 1000, so 0 keeps its single meaning. The cap is taken before the second is added, which keeps
// the sum within INT32_MAX.
uint32_t LibraryTimeoutMs(MonoTime now, std::optional<MonoTime> deadline) {
  if (!deadline) return 0;
  if (*deadline <= now) return 1000;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  return static_cast<uint32_t>(std::min<int64_t>(left, INT32_MAX - 1000) + 1000);
}

}  // namespace internal

namespace {

// Other 3xx codes, such as 300 and 304, are not followed; Do hands them back as the final answer.
bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

// Only impl_ is dropped. status_code_ stays readable, and Do reads it after closing a redirect.
void Response::Close() { impl_.reset(); }

// A closed response gives an empty string and an error. *read_error is overwritten on success too,
// with an empty value, so an old error does not linger there.
std::string Response::ReadBody(size_t limit, MaybeError* read_error) {
  MaybeError err;
  std::string out;
  if (impl_) {
    out = internal::ReadBody(*impl_, limit, &err);
  } else {
    err = Error("http: read on closed response body");
  }
  if (read_error != nullptr) *read_error = std::move(err);
  return out;
}

// Runs one Exchange per round and follows redirects until an answer is final. An HTTP error status
// such as 404 is a normal Response here; the error side is for requests that could not be
// completed or were refused.
std::expected<Response, Error> Do(const Context& ctx, Request req) {
  if (auto err = ValidateRequest(req)) return std::unexpected(std::move(*err));
  auto url = internal::ParseUrl(req.url);
  if (!url) return std::unexpected(internal::RequestError(req, url.error()));
  // hop.url changes with each redirect, so the first URL is kept apart for the same-origin test.
  const internal::Url origin = *url;

  internal::Hop hop;
  hop.method = req.method;
  hop.url = std::move(*url);
  // The body is moved out of req and from here on lives in hop, where it stays for a 307 or 308 to
  // send it again.
  if (req.method == "POST") hop.body = std::make_shared<const std::string>(std::move(req.body));
  // Errors name the request that failed: the caller's URL as written, then each redirect's.
  std::string shown = req.url;
  for (int redirects = 0;; ++redirects) {
    // The captures are references, so the error names the method and URL current when it fails.
    // For a bad redirect that is the hop that sent it, not its target.
    auto fail = [&](Error cause) {
      return std::unexpected(internal::RequestError(hop.method, shown, std::move(cause)));
    };
    if (auto err = ctx.Err()) return fail(std::move(*err));
    // The proxy is chosen anew for each hop, because the scheme, host and port that decide it may
    // have changed.
    auto proxy = internal::ProxyFor(hop.url, internal::GetEnv);
    if (!proxy) return fail(std::move(proxy.error()));
    hop.proxy = std::move(*proxy);
    // Built from hop.method, not req.method, so the default Content-Type of a POST disappears once
    // a redirect has turned it into a GET.
    hop.headers = internal::EffectiveHeaders(Request{hop.method, "", req.headers, "", {}});

    auto resp = internal::Exchange(ctx, hop);
    if (!resp) return fail(std::move(resp.error()));
    // A redirect without a place to go is the final answer.
    if (!IsRedirect(resp->status_code_) || !resp->location_ || resp->location_->empty()) {
      return resp;
    }
    // The count starts at 0 with the first exchange, so exactly kMaxRedirects redirects are
    // followed and one more is an error.
    if (redirects == kMaxRedirects) {
      return fail(Error(fmt::format("stopped after {} redirects", kMaxRedirects)));
    }
    const std::string location = *resp->location_;
    resp->Close();
    auto next = internal::ResolveReference(hop.url, location);
    if (!next) {
      return fail(Error::Wrap(fmt::format("redirect to {}", internal::Quote(RedactedUrl(location))),
                              std::move(next.error())));
    }
    const std::string next_shown = RedactedUrl(next->normalized);
    if (next->scheme != "http" && next->scheme != "https") {
      return fail(Error(fmt::format("redirect to {}: unsupported protocol scheme {}",
                                    internal::Quote(next_shown), internal::Quote(next->scheme))));
    }
    // The target is compared with the first URL, not the previous hop, and before any request goes
    // to it.
    if (req.redirects == Redirects::kSameOrigin && !internal::SameOrigin(origin, *next)) {
      return fail(Error(fmt::format("redirect to {} refused: the request may only go to {}",
                                    internal::Quote(next_shown), internal::Origin(origin))));
    }
    // As browsers do: 301, 302 and 303 turn a POST into a GET without a body; 307 and 308 send
    // the same request again.
    if (resp->status_code_ != 307 && resp->status_code_ != 308 && hop.method != "GET") {
      hop.method = "GET";
      hop.body.reset();
    }
    // next is moved away here, so this has to follow all the checks that read it. shown is updated
    // with it to keep later errors on the right URL.
    hop.url = std::move(*next);
    shown = hop.url.normalized;
  }
}

}  // namespace vek::platform::http
