// The support console under /support/: sign-in, the search, a report with its findings, the
// overview chart and each account's history. A Site on a listener of its own, so it gets
// the transport's limits and deadlines; the pages are plain HTML from HtmlWriter with one
// stylesheet, no script, and a Content-Security-Policy that allows nothing else.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ingest/common/site.h"
#include "internal/ingest/console/auth.h"
#include "internal/ingest/console/console_store.h"
#include "internal/ingest/store/store.h"
#include "internal/platform/clock/clock.h"

namespace vek::ingest::console {

inline constexpr char kSessionCookie[] = "__Host-vek-session";
inline constexpr char kSignInCookie[] = "__Host-vek-signin";
inline constexpr char kSecurityPolicy[] =
    "default-src 'none'; style-src 'self'; form-action 'self'; frame-ancestors 'none'; "
    "base-uri 'none'";

struct ConsoleOptions {
  platform::Duration idle = 12 * platform::kHour;          // a session unused this long ends
  platform::Duration lifetime = 7 * 24 * platform::kHour;  // and any session after this
  size_t page_size = 50;
  int free_sign_in_failures = 5;  // per account and per address, before the throttle
};

class Console : public Site {
 public:
  // `now` is the wall clock (tests move it).
  Console(Store& reports, ConsoleStore& store, ConsoleOptions options,
          std::function<platform::Time()> now = platform::Now);

  // Unknown paths (404), wrong methods (405) and POST bodies that are not forms (415) are
  // answered from the head alone.
  std::optional<Answer> Screen(const Request& head) override;
  Answer Handle(const Request& request) override;

  // The session a sign-in would make, for tools that drive the console (the benchmark):
  // the cookie's value. Nothing when the account does not exist.
  std::optional<std::string> OpenSession(std::string_view account);

 private:
  struct Session {
    std::string token;
    std::string token_hash;
    std::string account;
    std::string csrf;
  };
  enum class SessionState { kNone, kExpired, kValid };

  Answer Serve(const Request& request);
  SessionState CurrentSession(const Request& request, Session* session, std::string* error);
  Answer SignInPage(const Request& request, std::string_view message, int status,
                    std::string_view name = "");
  Answer SignIn(const Request& request);
  Answer SignOut(const Request& request, const Session& session);
  Answer ListPage(const Request& request, const Session& session);
  Answer SearchPost(const Request& request, const Session& session);
  Answer ReportPage(const Request& request, const Session& session, int64_t id);
  Answer Download(const Request& request, const Session& session, int64_t id, bool json);
  Answer OverviewPage(const Session& session);
  Answer HistoryPage(const Session& session);
  void Record(const Request& request, const Session& session, std::string_view action,
              int64_t report_id);

  Store& reports_;
  ConsoleStore& store_;
  ConsoleOptions options_;
  std::function<platform::Time()> now_;
  SignInThrottle throttle_;
  // Password checks take 64 MiB and a fraction of a second each: two at a time at most, and a
  // few more waiting; beyond that a sign-in is answered 503 at once rather than holding a
  // thread.
  std::mutex hashing_mu_;
  std::condition_variable hashing_cv_;
  int hashing_ = 0;
  int hashing_waiting_ = 0;
};

}  // namespace vek::ingest::console
