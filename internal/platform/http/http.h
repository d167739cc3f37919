// The HTTPS client: one process-wide client, shared by the endpoint checks and the report
// upload, safe to use from any thread. libcurl on Linux, WinHTTP on Windows.
//
// A request is bound to its context: a passed deadline or a cancellation aborts it at once,
// while it waits for the head and while its body is read. Redirects are followed (at most
// 10), certificates and host names are verified against the system's roots (SSL_CERT_FILE /
// SSL_CERT_DIR name other roots on Linux), and proxies come only from https_proxy /
// HTTPS_PROXY with no_proxy / NO_PROXY.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"

namespace vek::platform::http {

// What the client sends as User-Agent unless the request names its own.
inline constexpr std::string_view kUserAgent = "vek-diagnostics";
// How many redirects are followed; one more ends the request with an error.
inline constexpr int kMaxRedirects = 10;

struct Header {
  std::string name;
  std::string value;
};

// Which redirects a request follows (never more than kMaxRedirects).
enum class Redirects {
  kFollow,  // to any http or https URL
  // Only within the origin (scheme, host and port) of the request's URL: a request that carries
  // a secret must not hand it to whoever the server names. A redirect elsewhere ends the
  // request with an error that says where it pointed.
  kSameOrigin,
};

struct Request {
  std::string method;  // "GET" or "POST"
  std::string url;
  // Each replaces any header of that name the client would set itself (User-Agent, Accept,
  // Content-Type).
  std::vector<Header> headers;
  std::string body;  // sent with its exact Content-Length
  Redirects redirects = Redirects::kFollow;
};

class Response;
namespace internal {
struct Hop;
// One exchange on the wire, per OS: sends the hop exactly as given and waits for the head of
// its answer, following no redirect; the body stays with the Response for ReadBody. Errors
// are bare causes ("dial tcp 127.0.0.1:9: connect: connection refused"), the context's own
// error when it ended.
std::expected<Response, Error> Exchange(const Context& ctx, const Hop& hop);
}  // namespace internal

class Response {
 public:
  struct Impl;  // per OS
  // Per OS as well, where Impl is complete.
  struct ImplDeleter {
    void operator()(Impl* impl) const;
  };
  using ImplPtr = std::unique_ptr<Impl, ImplDeleter>;

  int StatusCode() const { return status_code_; }
  // "503 Service Unavailable": the reason phrase the server sent, or the standard one when it
  // sent none (HTTP/2 has none).
  std::string Status() const { return status_; }

  // Reads up to `limit` more bytes of the body (fewer when the body ends first). A failure,
  // the context's end included, goes to read_error; what was read before it is returned.
  // Nothing past the limit is handed out: the rest stays for a later call or is dropped by
  // Close.
  std::string ReadBody(size_t limit, MaybeError* read_error = nullptr);
  // Abandons the rest of the body and the connection. The destructor does the same.
  void Close();

 private:
  friend std::expected<Response, Error> Do(const Context& ctx, Request req);
  friend std::expected<Response, Error> internal::Exchange(const Context& ctx,
                                                           const internal::Hop& hop);
  Response(int status_code, std::string status, std::optional<std::string> location, ImplPtr impl)
      : status_code_(status_code),
        status_(std::move(status)),
        location_(std::move(location)),
        impl_(std::move(impl)) {}

  int status_code_ = 0;
  std::string status_;
  std::optional<std::string> location_;  // the Location header, when the answer had one
  ImplPtr impl_;
};

// Gets the client ready (on Linux: loads libcurl) so that the first request's time measures the
// network, not the start-up. Requests do it themselves when it has not been done.
void Prepare();

// Checks the request before anything is sent: a URL that does not parse, a scheme other than
// http/https, a method other than GET/POST, a header that could split the request. The error
// reads like `parse "https://a b/": invalid character " " in host name`.
MaybeError ValidateRequest(const Request& req);

// Refuses a URL whose traffic others could read: only https, or plain http to a host that is
// this machine, pass. For requests that carry a secret. A host is this machine only as the
// connection itself will read it: a dotted quad in 127.0.0.0/8 in its one plain form (no
// leading zeros, octal or hexadecimal parts, which the resolver takes for a name), "::1", or
// "localhost". The error reads `https is required, not plain http to another machine: "URL"`.
MaybeError RequireConfidential(std::string_view url);

// A URL as texts may show it: a password in it is replaced by "***" ("https://u:***@host/").
// Also takes an address written without its scheme ("u:pw@proxy:3128"), as proxies often are.
// Every error, screen line and stored text that quotes an endpoint or a proxy goes through it.
std::string RedactedUrl(std::string_view url);

// Sends the request and waits for the head of the final response (status line and headers),
// following redirects as req.redirects allows; the body is left to Response::ReadBody. Errors
// read `Get "https://host/": <cause>`, naming the URL of the request that failed (after a
// redirect, the one it led to); when the context ended, the cause is the context's error. The
// request is taken by value so that a large body can be moved in rather than copied.
std::expected<Response, Error> Do(const Context& ctx, Request req);

// The pieces below are shared by the two implementations and their tests.
namespace internal {

struct Url {
  std::string scheme;    // lower case; ValidateRequest allows only http and https
  std::string userinfo;  // as written, without '@'
  std::string host;      // without IPv6 brackets
  uint16_t port = 0;     // the explicit port or the scheme's default
  bool explicit_port = false;
  std::string target;      // "/path?query": escaped where needed, never empty, no fragment
  std::string normalized;  // the whole URL rebuilt from the parts above
};

// Parses an absolute URL with an authority ("scheme://host..."). Errors are causes only
// ("invalid character \" \" in host name"); ValidateRequest adds the `parse "URL": ` frame.
std::expected<Url, Error> ParseUrl(std::string_view url);

// Whether a URL's host (brackets removed) names this machine in the form the connection uses;
// see RequireConfidential.
bool IsLoopbackHost(std::string_view host);

// The standard reason phrase of a status code, "" for an unknown one.
std::string_view StatusText(int code);
// "404 Not Found" from the code and the phrase the server sent (maybe empty).
std::string StatusLine(int code, std::string_view reason);

// A string in double quotes with quotes, backslashes and control bytes escaped.
std::string Quote(std::string_view s);
// "Get", "Post": how a method is written in front of an error.
std::string MethodWord(std::string_view method);
// `Get "URL": cause`, keeping the cause (and its kind) reachable.
Error RequestError(const Request& req, Error cause);
Error RequestError(std::string_view method, std::string_view url, Error cause);

// The URL a Location value leads to from `base`: absolute, scheme-relative, absolute-path or
// relative (merged with base's path, dot segments removed). The fragment is dropped.
std::expected<Url, Error> ResolveReference(const Url& base, std::string_view location);
// Whether two URLs share scheme, host (without regard to case) and port.
bool SameOrigin(const Url& a, const Url& b);
// "https://host:port" (the port always written).
std::string Origin(const Url& u);

// The headers to send: the client's own (User-Agent, Accept, and Content-Type for a body),
// each replaced by a request header of the same name (names compared without case), then the
// request's other headers in their order.
std::vector<Header> EffectiveHeaders(const Request& req);

// The proxy for a URL from https_proxy / HTTPS_PROXY unless no_proxy / NO_PROXY exempts its
// host; nothing for plain http and when none applies. get_env reads a variable (empty when
// unset), so tests can give their own environment.
struct ProxyChoice {
  Url url;  // scheme http; the port made explicit
};
using GetEnvFunc = std::string (*)(const char* name);
// Errors are causes like `invalid proxy address "::x": ...`. An https:// proxy is refused:
// WinHTTP can only speak plain http to a proxy, and both builds behave the same.
std::expected<std::optional<ProxyChoice>, Error> ProxyFor(const Url& url, GetEnvFunc get_env);
// Whether a no_proxy list exempts host:port.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, uint16_t port);
// The process environment, for ProxyFor.
std::string GetEnv(const char* name);

// A time limit in milliseconds for the library under the client (WinHTTP keeps limits of its
// own): a second past the context's deadline, so that the context ends the request first and
// the error says why; 0, which the library reads as none, when there is no deadline. At most
// INT32_MAX, however far the deadline.
uint32_t LibraryTimeoutMs(MonoTime now, std::optional<MonoTime> deadline);

// Per OS: reads up to `limit` more bytes of an open response's body (Response::ReadBody's
// work once it has checked that the response is open).
std::string ReadBody(Response::Impl& impl, size_t limit, MaybeError* read_error);

// The wording of the client's failures, one for both builds: support staff act on these texts.
// `via_proxy` puts "proxyconnect tcp: " in front, as for the connection to a proxy.
std::string HostPort(std::string_view host, uint16_t port);  // "h:443", "[::1]:443"
Error LookupError(bool via_proxy, std::string_view host);    // lookup HOST: no such host
Error DialError(bool via_proxy, std::string_view address, std::string_view why);
Error DialTimeoutError(bool via_proxy, std::string_view address);
Error HandshakeError(std::string_view detail);  // tls: handshake failed: DETAIL
// "tls: failed to verify certificate: CAUSE", CAUSE an "x509: ..." text.
Error CertificateError(std::string_view cause);
// "x509: certificate is valid for NAMES, not WANTED", or "... is not valid for WANTED" when
// the certificate's names are not known.
std::string NameMismatch(std::string_view names, std::string_view wanted);
Error MalformedResponseError(std::string_view detail);
Error HeadTooLargeError(std::string_view detail);

// One request on the wire, as Do hands it to the OS layer.
struct Hop {
  std::string method;
  Url url;
  std::optional<ProxyChoice> proxy;
  std::vector<Header> headers;              // everything to send, in order
  std::shared_ptr<const std::string> body;  // POST only; shared by the hops of a 307/308 chain
};

}  // namespace internal

}  // namespace vek::platform::http
