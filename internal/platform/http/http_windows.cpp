// The client on WinHTTP in asynchronous mode. WinHTTP reports on its own threads; the thread
// that owns a request waits on a condition variable that those reports, and the context's
// end, signal. Only the owning thread touches the request handle, so closing it, which is how
// WinHTTP cancels whatever is pending, happens as soon as that thread wakes.
// clang-format off
#include <windows.h>  // first: the others build on it
#include <wincrypt.h>
#include <winhttp.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/platform/http/http.h"
#include "internal/platform/winutil/winutil.h"

namespace vek::platform::http {

namespace {

using internal::ProxyChoice;
using internal::Url;
using winutil::ToUTF16;
using winutil::ToUTF8;

// The most header bytes taken from a server, as libcurl allows.
constexpr DWORD kMaxHeadBytes = 300 * 1024;

// The one session of the process. Proxies are chosen per request, so the session itself goes
// direct and never looks at the system's proxy settings.
HINTERNET Session() {
  // The static is initialised once even when several threads arrive together. A failed open is
  // kept as well, so a caller has to check for null.
  static HINTERNET session = [] {
    const std::wstring agent = ToUTF16(kUserAgent);
    return WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                       WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }();
  return session;
}

// "A connection with the server could not be established (winhttp error 12029)".
std::string SystemMessage(DWORD code) {
  static const HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
  if (auto text = winutil::MessageText(code, winhttp)) {
    return fmt::format("{} (winhttp error {})", *text, code);
  }
  return fmt::format("winhttp error {}", code);
}

// What WinHTTP's threads and the context's end report to the owning thread.
struct Shared {
  // Guards the flags and counts below. send_body is set before the request starts, and read_buf
  // belongs to WinHTTP while a read is in flight, so the lock alone does not protect those two.
  std::mutex mu;
  std::condition_variable cv;
  bool head_ready = false;
  bool failed = false;
  DWORD error = 0;
  DWORD secure_flags = 0;
  // A body query or read in flight, and the byte count it reported.
  bool pending = false;
  DWORD bytes = 0;
  bool aborted = false;  // the context ended
  // WinHttpSendRequest does not copy the body and may go on reading it after it returns, so the
  // request's state holds a reference of its own.
  std::shared_ptr<const std::string> send_body;
  // WinHttpReadData fills this buffer after it has returned. Its storage must not move or be
  // resized while a read is pending.
  std::string read_buf;
};

// The requests whose handles are open, by the context value WinHTTP reports with. A report
// finds its request here or is dropped: wine may report on a request after its
// HANDLE_CLOSING, when the owner may be gone.
class Live {
 public:
  static Live& Get() {
    static Live* live = new Live();  // reports may come during static destruction
    return *live;
  }
  // Ids count up instead of being reused, so a late report does not reach a newer request. They
  // begin at 1, which leaves 0 to mean "not entered".
  DWORD_PTR Add(std::shared_ptr<Shared> s) {
    std::lock_guard lock(mu_);
    const DWORD_PTR id = next_++;
    map_.emplace(id, std::move(s));
    return id;
  }
  // Returns a counted reference taken under the lock, so the state outlives the caller's use of it
  // even if another thread, or remove itself, takes the entry out of the map meanwhile.
  std::shared_ptr<Shared> Find(DWORD_PTR id, bool remove) {
    std::lock_guard lock(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return nullptr;
    std::shared_ptr<Shared> s = it->second;
    if (remove) map_.erase(it);
    return s;
  }

 private:
  std::mutex mu_;
  std::map<DWORD_PTR, std::shared_ptr<Shared>> map_;
  DWORD_PTR next_ = 1;
};

// Runs on WinHTTP's threads, or inside a WinHTTP call on the owner's. It records the outcome in
// Shared and, where the owner has something to act on, wakes it. HANDLE_CLOSING takes the request
// out of Live and then falls to the default case.
void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                       DWORD info_len) {
  const std::shared_ptr<Shared> s =
      Live::Get().Find(context, status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING);
  if (!s) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      // The send is done, and the answer has to be asked for before HEADERS_AVAILABLE can come.
      // The call is made without the mutex, since a report delivered from inside it would lock the
      // same one.
      if (!WinHttpReceiveResponse(handle, nullptr)) {
        const DWORD err = GetLastError();
        std::lock_guard lock(s->mu);
        s->failed = true;
        s->error = err;
        s->cv.notify_all();
      }
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
      std::lock_guard lock(s->mu);
      s->head_ready = true;
      s->cv.notify_all();
      break;
    }
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: {
      std::lock_guard lock(s->mu);
      s->pending = false;
      // This report carries the count in the memory info points at, whereas READ_COMPLETE passes
      // the buffer there and the count in info_len. ReadBody takes zero from either as the end of
      // the body.
      s->bytes = info != nullptr ? *static_cast<DWORD*>(info) : 0;
      s->cv.notify_all();
      break;
    }
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
      std::lock_guard lock(s->mu);
      s->pending = false;
      s->bytes = info_len;
      s->cv.notify_all();
      break;
    }
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE: {
      std::lock_guard lock(s->mu);
      // No wake-up here: the REQUEST_ERROR that follows does that. Flags are merged, as one
      // certificate can have several problems, say an unknown issuer and a passed date.
      if (info != nullptr) s->secure_flags |= *static_cast<DWORD*>(info);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      std::lock_guard lock(s->mu);
      s->failed = true;
      s->error = result != nullptr ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      s->pending = false;
      s->cv.notify_all();
      break;
    }
    default:
      break;
  }
}

}  // namespace

struct Response::Impl {
  explicit Impl(Context c) : ctx(std::move(c)) {}
  ~Impl() {
    registration.Reset();
    CloseHandles();
  }
  // The struct owns raw handles; a copy would close them a second time.
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void CloseHandles() {
    if (request != nullptr) {
      // Cancels what is pending; the reports that follow end with HANDLE_CLOSING.
      WinHttpCloseHandle(request);
      request = nullptr;
    } else if (context_value != 0) {
      Live::Get().Find(context_value, true);
    }
    if (connect != nullptr) {
      WinHttpCloseHandle(connect);
      connect = nullptr;
    }
  }

  // Waits until ready() holds or the request failed; false when the context ended, and the
  // request is closed then.
  template <typename Pred>
  bool Wait(Pred ready) {
    {
      std::unique_lock lock(shared->mu);
      // ready() runs with the mutex held, so a predicate may read Shared but must not lock it. A
      // failure also returns true, with the request still open: callers check failed themselves,
      // and TransferError may still want the certificate from the handle.
      shared->cv.wait(lock, [&] { return ready() || shared->failed || shared->aborted; });
      if (!shared->aborted) return true;
    }
    // Done after the block has released the mutex, because closing sets off reports that take it.
    CloseHandles();
    return false;
  }

  std::string CertificateNames() {
    PCCERT_CONTEXT cert = nullptr;
    DWORD len = sizeof(cert);
    if (request == nullptr ||
        !WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &len) ||
        cert == nullptr) {
      return "";
    }
    wchar_t name[256] = {};
    CertGetNameStringW(cert, CERT_NAME_DNS_TYPE, 0, nullptr, name, 256);
    CertFreeCertificateContext(cert);
    return ToUTF8(name);
  }

  Error TransferError(DWORD err, DWORD secure_flags) {
    // With a proxy it is the proxy that WinHTTP dials, so connection, lookup and timeout errors
    // name its address. A certificate's name mismatch is still reported against url.host, the
    // server the caller asked for.
    const Url& dial = proxy ? proxy->url : url;
    const bool via_proxy = proxy.has_value();
    const std::string address = internal::HostPort(dial.host, dial.port);
    switch (err) {
      case ERROR_WINHTTP_CANNOT_CONNECT:
        return internal::DialError(via_proxy, address, "connection refused");
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return internal::LookupError(via_proxy, dial.host);
      case ERROR_WINHTTP_TIMEOUT:
        return internal::DialTimeoutError(via_proxy, address);
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return internal::MalformedResponseError(SystemMessage(err));
      case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
        return internal::HeadTooLargeError(SystemMessage(err));
      case ERROR_WINHTTP_CONNECTION_ERROR:
        return Error("EOF: the connection was closed or reset");
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        return internal::HandshakeError(SystemMessage(err));
      case ERROR_WINHTTP_SECURE_FAILURE:
      case ERROR_WINHTTP_SECURE_INVALID_CA:
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      case ERROR_WINHTTP_SECURE_INVALID_CERT:
      case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: {
        std::string cause;
        // ERROR_WINHTTP_SECURE_FAILURE does not tell the cause, so the flags are consulted along
        // with the code. The first match wins: a certificate both expired and from an unknown
        // issuer is reported as the latter.
        if ((secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) != 0 ||
            err == ERROR_WINHTTP_SECURE_INVALID_CA) {
          cause = "x509: certificate signed by unknown authority";
        } else if ((secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) != 0 ||
                   err == ERROR_WINHTTP_SECURE_CERT_CN_INVALID) {
          cause = internal::NameMismatch(CertificateNames(), url.host);
        } else if ((secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) != 0 ||
                   err == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID) {
          cause = "x509: certificate has expired or is not yet valid";
        } else if ((secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) != 0 ||
                   err == ERROR_WINHTTP_SECURE_CERT_REVOKED) {
          cause = "x509: certificate has been revoked";
        } else if ((secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) != 0) {
          return internal::HandshakeError(SystemMessage(err));
        } else {
          cause = "x509: " + SystemMessage(err);
        }
        return internal::CertificateError(cause);
      }
      default:
        return Error(SystemMessage(err));
    }
  }

  Context ctx;
  Context::Registration registration;
  std::shared_ptr<Shared> shared;
  DWORD_PTR context_value = 0;  // the request's key in Live
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;
  Url url;
  std::optional<ProxyChoice> proxy;
  std::optional<uint64_t> content_length;
  uint64_t received = 0;
  bool eof = false;
};

void Response::ImplDeleter::operator()(Impl* impl) const { delete impl; }

// Returns up to limit bytes, fewer at the end of the body or on an error. Bytes gathered before an
// error are returned along with it.
std::string internal::ReadBody(Response::Impl& s, size_t limit, MaybeError* read_error) {
  MaybeError err;
  std::string out;
  // The handle goes when the context ends mid-request.
  if (s.request == nullptr) {
    err = s.ctx.Err();
    if (!err) err = Error("http: read on closed response body");
  }
  while (!err && !s.eof && out.size() < limit) {
    Shared& sh = *s.shared;
    // First how much has arrived (a read waits for its whole size), then never more than
    // that or than the caller still wants: the rest stays with WinHTTP.
    DWORD available = 0;
    // Example: limit is 1000, 900 bytes are gathered and the query reports 400. The buffer becomes
    // min(1000 - 900, 400) = 100 bytes, the read brings at most 100, and the other 300 wait for
    // the next call.
    for (bool query : {true, false}) {
      {
        std::lock_guard lock(sh.mu);
        // Set before the call, as the report can come before the call returns. Set afterwards, it
        // would erase the completion and the wait would not end.
        sh.pending = true;
        sh.bytes = 0;
        if (!query) sh.read_buf.resize(std::min<size_t>(limit - out.size(), available));
      }
      const BOOL started = query ? WinHttpQueryDataAvailable(s.request, nullptr)
                                 : WinHttpReadData(s.request, sh.read_buf.data(),
                                                   static_cast<DWORD>(sh.read_buf.size()), nullptr);
      if (!started) {
        err = s.TransferError(GetLastError(), 0);
        break;
      }
      if (!s.Wait([&] { return !sh.pending; })) {
        err = s.ctx.Err();
        if (!err) err = CanceledError();
        break;
      }
      std::lock_guard lock(sh.mu);
      if (sh.failed) {
        err = s.TransferError(sh.error, 0);
        break;
      }
      // A zero from the query skips the read. A connection closed early can look the same, so the
      // total is checked against the announced length: 700 of 1000 bytes is an error. Without a
      // Content-Length the end is taken as it comes.
      if (sh.bytes == 0) {
        s.eof = true;
        if (s.content_length && s.received < *s.content_length) {
          err = Error(fmt::format("unexpected EOF: {} of {} announced bytes arrived", s.received,
                                  *s.content_length));
        }
        break;
      }
      if (query) {
        available = sh.bytes;
      } else {
        out.append(sh.read_buf.data(), sh.bytes);
        s.received += sh.bytes;
      }
    }
  }
  *read_error = std::move(err);
  return out;
}

// Opens the session ahead of time, so that the first Exchange need not.
void Prepare() { Session(); }

namespace internal {

// Runs one request up to the head of its answer. The order matters: state in Live, callback,
// options and headers, the context's hook, and only then the send, after which reports can arrive
// at any time. On success the Response takes over the open request, and ReadBody continues from
// there.
std::expected<Response, Error> Exchange(const Context& ctx, const Hop& hop) {
  auto fail = [](Error cause) { return std::unexpected(std::move(cause)); };
  HINTERNET session = Session();
  if (session == nullptr) return fail(Error("winhttp: " + SystemMessage(GetLastError())));
  // Impl owns each handle from its creation on, so the early returns below close what was opened.
  Response::ImplPtr impl(new Response::Impl(ctx));
  Response::Impl& s = *impl;
  s.url = hop.url;
  s.proxy = hop.proxy;
  s.shared = std::make_shared<Shared>();
  s.shared->send_body = hop.body;

  s.connect = WinHttpConnect(session, ToUTF16(s.url.host).c_str(), s.url.port, 0);
  if (s.connect == nullptr) return fail(s.TransferError(GetLastError(), 0));
  const bool secure = s.url.scheme == "https";
  s.request = WinHttpOpenRequest(s.connect, ToUTF16(hop.method).c_str(),
                                 ToUTF16(s.url.target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  if (s.request == nullptr) return fail(s.TransferError(GetLastError(), 0));
  HINTERNET r = s.request;
  // Entered before the callback is set, so that the first report already finds its state.
  s.context_value = Live::Get().Add(s.shared);
  DWORD_PTR context_value = s.context_value;
  // WinHttpSendRequest passes the same value, but a request closed before the send reports
  // HANDLE_CLOSING too and needs it to leave Live.
  WinHttpSetOption(r, WINHTTP_OPTION_CONTEXT_VALUE, &context_value, sizeof(context_value));
  if (WinHttpSetStatusCallback(r, OnStatus,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                   WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                                   WINHTTP_CALLBACK_FLAG_HANDLES,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return fail(s.TransferError(GetLastError(), 0));
  }
  // Redirects are Do's to follow, one exchange each.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(r, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
  DWORD max_head = kMaxHeadBytes;
  WinHttpSetOption(r, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &max_head, sizeof(max_head));
  // WinHTTP would otherwise keep cookies in the session, which the whole process shares, and send
  // them with later requests.
  DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies, sizeof(no_cookies));
  // WinHTTP's own limits (30 s to receive, 90 s for the answer's head) would cut a long
  // deadline short: they are set just past the context's, which ends the request itself.
  DWORD limit = LibraryTimeoutMs(MonoClock::now(), ctx.Deadline());
  const int limit_int = static_cast<int>(limit);
  WinHttpSetTimeouts(r, limit_int, limit_int, limit_int, limit_int);
  WinHttpSetOption(r, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &limit, sizeof(limit));
  if (s.proxy) {
    std::wstring name = ToUTF16(s.proxy->url.host.find(':') != std::string::npos
                                    ? fmt::format("[{}]:{}", s.proxy->url.host, s.proxy->url.port)
                                    : fmt::format("{}:{}", s.proxy->url.host, s.proxy->url.port));
    WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.data(), nullptr};
    WinHttpSetOption(r, WINHTTP_OPTION_PROXY, &info, sizeof(info));
    if (const std::string& ui = s.proxy->url.userinfo; !ui.empty()) {
      // Split at the first colon, so user:a:b gives the password a:b. Without a colon, substr
      // takes everything as the user name and the password is empty.
      const size_t colon = ui.find(':');
      std::wstring user = ToUTF16(ui.substr(0, colon));
      std::wstring pass = colon == std::string::npos ? L"" : ToUTF16(ui.substr(colon + 1));
      WinHttpSetOption(r, WINHTTP_OPTION_PROXY_USERNAME, user.data(),
                       static_cast<DWORD>(user.size()));
      WinHttpSetOption(r, WINHTTP_OPTION_PROXY_PASSWORD, pass.data(),
                       static_cast<DWORD>(pass.size()));
    }
  }
  for (const auto& h : hop.headers) {
    const std::wstring line = ToUTF16(h.name + ": " + h.value);
    // REPLACE with an empty value would delete the header instead of sending it empty.
    const DWORD mode = h.value.empty() ? WINHTTP_ADDREQ_FLAG_ADD
                                       : WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE;
    if (!WinHttpAddRequestHeaders(r, line.c_str(), static_cast<DWORD>(line.size()), mode)) {
      return fail(s.TransferError(GetLastError(), 0));
    }
  }

  Shared& sh = *s.shared;
  // The callback holds its own reference to Shared and none to Impl, so it does not depend on how
  // long the Response lives.
  s.registration = ctx.OnDone([shared = s.shared] {
    std::lock_guard lock(shared->mu);
    shared->aborted = true;
    shared->cv.notify_all();
  });
  const DWORD body_len = sh.send_body ? static_cast<DWORD>(sh.send_body->size()) : 0;
  void* body_data =
      body_len == 0 ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(sh.send_body->data());
  if (!WinHttpSendRequest(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body_data, body_len, body_len,
                          context_value)) {
    return fail(s.TransferError(GetLastError(), 0));
  }
  if (!s.Wait([&] { return sh.head_ready; })) {
    MaybeError why = ctx.Err();
    return fail(why ? *why : CanceledError());
  }
  {
    std::unique_lock lock(sh.mu);
    // Wait returns true for a failure as well. The values are copied out and the lock dropped,
    // because TransferError may call into WinHTTP.
    if (sh.failed) {
      const DWORD err = sh.error;
      const DWORD flags = sh.secure_flags;
      lock.unlock();
      return fail(s.TransferError(err, flags));
    }
  }

  // If the query fails, code stays 0 and the range check below rejects it.
  DWORD code = 0;
  DWORD len = sizeof(code);
  WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &code, &len, WINHTTP_NO_HEADER_INDEX);
  // Lengths are in bytes and on success leave out the terminator: "Not Found" gives 18, resized to
  // 9. A reason too long for the buffer fails the query and is treated as absent.
  std::wstring text(256, L'\0');
  len = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, text.data(),
                          &len, WINHTTP_NO_HEADER_INDEX)) {
    text.resize(len / sizeof(wchar_t));
  } else {
    text.clear();
  }
  if (code < 100 || code > 999) {
    return fail(internal::MalformedResponseError(fmt::format("status code {}", code)));
  }
  // The same bound as libcurl's, which not every WinHTTP enforces.
  len = 0;
  // With no buffer the call fails but leaves the needed size in len. Two bytes make one wchar_t,
  // so 700000 gives 350000, above the limit of 307200.
  WinHttpQueryHeaders(r, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &len, WINHTTP_NO_HEADER_INDEX);
  if (const size_t head_size = len / sizeof(wchar_t); head_size > kMaxHeadBytes) {
    return fail(
        internal::HeadTooLargeError(fmt::format("{} > {} bytes", head_size, kMaxHeadBytes)));
  }
  std::optional<std::string> location;
  len = 0;
  // Asks for the size first: ERROR_INSUFFICIENT_BUFFER means that the header exists; otherwise
  // location stays unset. For "/next" it wants 12 bytes with the terminator, 7 characters are
  // allocated, and the second query reports 10 bytes, or 5 characters.
  WinHttpQueryHeaders(r, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &len,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    std::wstring value(len / sizeof(wchar_t) + 1, L'\0');
    len = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (WinHttpQueryHeaders(r, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, value.data(),
                            &len, WINHTTP_NO_HEADER_INDEX)) {
      value.resize(len / sizeof(wchar_t));
      location = ToUTF8(value);
    }
  }
  uint64_t content_length = 0;
  // Room for 31 digits and the terminator. If the header is missing or longer, the length stays
  // unset and ReadBody does not check for a short body.
  wchar_t cl[32] = {};
  len = sizeof(cl);
  if (WinHttpQueryHeaders(r, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, cl, &len,
                          WINHTTP_NO_HEADER_INDEX)) {
    content_length = std::wcstoull(cl, nullptr, 10);
    s.content_length = content_length;
  }
  std::string status = StatusLine(static_cast<int>(code), ToUTF8(text));
  return Response(static_cast<int>(code), std::move(status), std::move(location), std::move(impl));
}

}  // namespace internal

}  // namespace vek::platform::http
