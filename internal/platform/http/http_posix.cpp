// The client on libcurl. Each request runs in a multi handle of its own that the calling
// thread drives: the context's end wakes curl_multi_poll at once, and the body is paused
// after the head so that it is only read when ReadBody asks for it.
#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include "internal/platform/http/curl_api_posix.h"
#include "internal/platform/http/http.h"

namespace vek::platform::http {

namespace {

using internal::ProxyChoice;
using internal::Url;

// The loaded library; only reached once Do has loaded it.
const internal::CurlApi& Curl() { return *internal::LoadCurl(nullptr); }

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// The quoted word at the end of a libcurl message such as "... target host name 'localhost'".
std::string LastQuoted(std::string_view msg) {
  const size_t close = msg.rfind('\'');
  if (close == std::string_view::npos || close == 0) return "";
  const size_t open = msg.rfind('\'', close - 1);
  if (open == std::string_view::npos) return "";
  return std::string(msg.substr(open + 1, close - open - 1));
}

}  // namespace

struct Response::Impl {
  explicit Impl(Context c) : ctx(std::move(c)) {}
  ~Impl() {
    // First the context callback, which uses the multi handle.
    registration.Reset();
    if (multi != nullptr && easy != nullptr) Curl().multi_remove_handle(multi, easy);
    if (easy != nullptr) Curl().easy_cleanup(easy);
    if (multi != nullptr) Curl().multi_cleanup(multi);
    Curl().slist_free_all(header_list);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Runs the transfer until done() holds, the transfer ends or the context ends; false for
  // the context's end.
  bool Pump(const std::function<bool()>& done) {
    for (;;) {
      if (ctx_ended.load() || ctx.Done()) return false;
      int running = 0;
      const CURLMcode mc = Curl().multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        finished = true;
        result = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof(errbuf), "%s", Curl().multi_strerror(mc));
      }
      int left = 0;
      while (CURLMsg* msg = Curl().multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (finished || done()) return true;
      Curl().multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // "HTTP/1.1 503 Service Unavailable", "HTTP/2 200": a new response begins.
      self->code = 0;
      self->reason.clear();
      self->location.reset();
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        int code = 0;
        size_t i = 0;
        while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') {
          code = code * 10 + (rest[i++] - '0');
        }
        self->code = code;
        if (i < rest.size()) self->reason = std::string(rest.substr(i + 1));
      }
    } else if (line.empty()) {
      // The end of a head; an interim answer (100 Continue) is not the response.
      if (self->code < 100 || self->code >= 200) self->head_done = true;
    } else if (StartsWithFold(line, "location:")) {
      std::string_view value = line.substr(9);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      self->location = std::string(value);
    }
    return n;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    // Body bytes mean the head is complete.
    self->head_done = true;
    if (self->buffer.size() >= self->want) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // the same bytes come again after the unpause
    }
    self->buffer.append(data, size * count);
    return size * count;
  }

  Error CertificateError() {
    long verify = 0;
    Curl().easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
    const std::string msg = errbuf;
    std::string cause;
    // libcurl checks the name itself, after OpenSSL accepted the chain.
    if (msg.find("target host name") != std::string::npos) {
      return internal::CertificateError(
          internal::NameMismatch(CertificateNames(), LastQuoted(msg)));
    }
    switch (verify) {
      case 2:   // unable to get issuer certificate
      case 18:  // self-signed certificate
      case 19:  // self-signed certificate in chain
      case 20:  // unable to get local issuer certificate
      case 21:  // unable to verify the first certificate
        cause = "x509: certificate signed by unknown authority";
        break;
      case 9:
        cause = "x509: certificate is not yet valid";
        break;
      case 10:
        cause = "x509: certificate has expired";
        break;
      case 23:
        cause = "x509: certificate has been revoked";
        break;
      default:
        cause = "x509: " + LowerFirst(msg.starts_with("SSL certificate problem: ")
                                          ? msg.substr(std::strlen("SSL certificate problem: "))
                                          : msg);
    }
    return internal::CertificateError(cause);
  }

  // "other.example, 127.0.0.1": the names of the certificate libcurl saw.
  std::string CertificateNames() {
    std::string names;
    curl_certinfo* info = nullptr;
    if (Curl().easy_getinfo(easy, CURLINFO_CERTINFO, &info) == CURLE_OK && info != nullptr &&
        info->num_of_certs > 0) {
      for (curl_slist* f = info->certinfo[0]; f != nullptr; f = f->next) {
        std::string_view field = f->data;
        static constexpr std::string_view kSan = "X509v3 Subject Alternative Name:";
        if (!field.starts_with(kSan)) continue;
        field.remove_prefix(kSan.size());
        while (!field.empty()) {
          const size_t comma = std::min(field.find(','), field.size());
          std::string_view item = field.substr(0, comma);
          field.remove_prefix(std::min(comma + 1, field.size()));
          while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
          for (std::string_view prefix : {"DNS:", "IP Address:"}) {
            if (item.starts_with(prefix)) {
              if (!names.empty()) names += ", ";
              names += item.substr(prefix.size());
            }
          }
        }
      }
    }
    return names;
  }

  std::string ConnectAddress() {
    char* ip = nullptr;
    long port = 0;
    Curl().easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
    Curl().easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
    if (ip == nullptr || *ip == '\0') {
      const Url& target = proxy ? proxy->url : url;
      return internal::HostPort(target.host, target.port);
    }
    return internal::HostPort(ip, static_cast<uint16_t>(port));
  }

  // The error of a failed transfer in the words our users see.
  Error TransferError(CURLcode rc) {
    std::string msg = errbuf;
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    if (msg.empty()) msg = Curl().easy_strerror(rc);
    const bool via_proxy = proxy.has_value();
    if (StartsWithFold(msg, "too large response headers: ")) {
      return internal::HeadTooLargeError(msg.substr(28) + " bytes");
    }
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return internal::LookupError(false, url.host);
      case CURLE_COULDNT_RESOLVE_PROXY:
        return internal::LookupError(true, proxy->url.host);
      case CURLE_COULDNT_CONNECT: {
        long os_errno = 0;
        Curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
        const std::string why =
            os_errno != 0 ? ErrnoText(static_cast<int>(os_errno)) : LowerFirst(msg);
        return internal::DialError(via_proxy, ConnectAddress(), why);
      }
      case CURLE_OPERATION_TIMEDOUT:
        return internal::DialTimeoutError(via_proxy, ConnectAddress());
      case CURLE_PEER_FAILED_VERIFICATION:
        return CertificateError();
      case CURLE_SSL_CACERT_BADFILE:
        return Error("tls: cannot load the trusted roots: " + LowerFirst(msg));
      case CURLE_SSL_CONNECT_ERROR:
        return internal::HandshakeError(LowerFirst(msg));
      case CURLE_GOT_NOTHING:
        return Error("EOF: the server closed the connection without answering");
      case CURLE_PARTIAL_FILE:
        return Error("unexpected EOF: " + LowerFirst(msg));
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_UNSUPPORTED_PROTOCOL:
        return internal::MalformedResponseError(LowerFirst(msg));
      case CURLE_RECV_ERROR:
        if (long connect_code = 0;
            Curl().easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK &&
            connect_code >= 300) {
          return Error(fmt::format("proxyconnect: the proxy answered {}",
                                   internal::StatusLine(static_cast<int>(connect_code), "")));
        }
        if (msg.starts_with("Recv failure: ")) return Error("read: " + LowerFirst(msg.substr(14)));

        return Error(LowerFirst(msg));
      case CURLE_SEND_ERROR:
        if (msg.starts_with("Send failure: ")) return Error("write: " + LowerFirst(msg.substr(14)));
        return Error(LowerFirst(msg));
      default:
        return Error(LowerFirst(msg));
    }
  }

  Context ctx;
  Context::Registration registration;
  std::atomic<bool> ctx_ended{false};

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::shared_ptr<const std::string> send_body;
  Url url;
  std::optional<ProxyChoice> proxy;

  // The head of the response being received.
  int code = 0;
  std::string reason;
  std::optional<std::string> location;
  bool head_done = false;

  // Body bytes received and not handed out yet; the transfer pauses once `want` are here.
  std::string buffer;
  size_t want = 0;
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
};

void Response::ImplDeleter::operator()(Impl* impl) const { delete impl; }

std::string internal::ReadBody(Response::Impl& s, size_t limit, MaybeError* read_error) {
  MaybeError err;
  if (s.buffer.size() < limit && !s.finished) {
    s.want = limit;
    if (s.paused) {
      s.paused = false;
      // May hand the held-back bytes to OnBody right here.
      Curl().easy_pause(s.easy, CURLPAUSE_CONT);
    }
    if (!s.Pump([&] { return s.buffer.size() >= limit; })) {
      err = s.ctx.Err();
      if (!err) err = CanceledError();
    }
  }
  if (!err && s.finished && s.result != CURLE_OK && s.buffer.size() < limit) {
    err = s.TransferError(s.result);
  }
  const size_t n = std::min(limit, s.buffer.size());
  std::string out = s.buffer.substr(0, n);
  s.buffer.erase(0, n);
  *read_error = std::move(err);
  return out;
}

void Prepare() { internal::LoadCurl(nullptr); }

namespace internal {

std::expected<Response, Error> Exchange(const Context& ctx, const Hop& hop) {
  std::string load_error;
  if (internal::LoadCurl(&load_error) == nullptr) {
    return std::unexpected(Error(load_error));
  }
  Response::ImplPtr impl(new Response::Impl(ctx));
  Response::Impl& s = *impl;
  s.url = hop.url;
  s.proxy = hop.proxy;
  s.multi = Curl().multi_init();
  s.easy = Curl().easy_init();
  if (s.multi == nullptr || s.easy == nullptr) {
    return std::unexpected(Error("libcurl: cannot start a transfer"));
  }
  CURL* e = s.easy;
  Curl().easy_setopt(e, CURLOPT_URL, s.url.normalized.c_str());
  Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Abandoning a transfer must not wait for a name lookup still running in its thread.
  Curl().easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  Curl().easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
  Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are Do's to follow, one exchange each.
  Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Impl::OnHeader);
  Curl().easy_setopt(e, CURLOPT_HEADERDATA, &s);
  Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Impl::OnBody);
  Curl().easy_setopt(e, CURLOPT_WRITEDATA, &s);
  // An empty proxy turns off libcurl's own reading of the environment (http_proxy, ALL_PROXY
  // and the rest): the choice is made by ProxyFor alone.
  Curl().easy_setopt(e, CURLOPT_PROXY, s.proxy ? s.proxy->url.normalized.c_str() : "");
  Curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  Curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  Curl().easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  Curl().easy_setopt(e, CURLOPT_CERTINFO, 1L);
  // SSL_CERT_FILE / SSL_CERT_DIR name the trusted roots instead of the system's, as they do
  // for OpenSSL's own tools.
  const std::string cert_file = internal::GetEnv("SSL_CERT_FILE");
  const std::string cert_dir = internal::GetEnv("SSL_CERT_DIR");
  if (!cert_file.empty() || !cert_dir.empty()) {
    for (auto [file_opt, dir_opt] : {std::pair{CURLOPT_CAINFO, CURLOPT_CAPATH},
                                     std::pair{CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH}}) {
      Curl().easy_setopt(e, file_opt, cert_file.empty() ? nullptr : cert_file.c_str());
      Curl().easy_setopt(e, dir_opt, cert_dir.empty() ? nullptr : cert_dir.c_str());
    }
  }

  bool has_expect = false;
  for (const auto& h : hop.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    const std::string line =
        h.value.empty() ? h.name + ";" : fmt::format("{}: {}", h.name, h.value);
    s.header_list = Curl().slist_append(s.header_list, line.c_str());
    if (internal::MethodWord(h.name) == "Expect") has_expect = true;
  }
  // No "Expect: 100-continue" round trip before a large body.
  if (!has_expect) s.header_list = Curl().slist_append(s.header_list, "Expect:");
  Curl().easy_setopt(e, CURLOPT_HTTPHEADER, s.header_list);
  if (hop.method == "POST") {
    static const std::string kEmpty;
    s.send_body = hop.body;
    const std::string& body = s.send_body ? *s.send_body : kEmpty;
    Curl().easy_setopt(e, CURLOPT_POST, 1L);
    Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    Curl().easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  } else {
    Curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }

  Curl().multi_add_handle(s.multi, e);
  s.registration = ctx.OnDone([&s] {
    s.ctx_ended.store(true);
    Curl().multi_wakeup(s.multi);
  });
  if (!s.Pump([&s] { return s.head_done; })) {
    MaybeError why = ctx.Err();
    return std::unexpected(why ? *why : CanceledError());
  }
  if (s.finished && s.result != CURLE_OK) return std::unexpected(s.TransferError(s.result));
  int code = s.code;
  if (code == 0) {
    long info_code = 0;
    Curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &info_code);
    code = static_cast<int>(info_code);
  }
  std::string status = StatusLine(code, s.reason);
  std::optional<std::string> location = s.location;
  return Response(code, std::move(status), std::move(location), std::move(impl));
}

}  // namespace internal

}  // namespace vek::platform::http
