// The support console under /support/: sign-in, the search, a report with its findings, the
// overview chart and each account's history. A Site on a listener of its own, so it gets
// the transport's limits and deadlines; the pages are plain HTML from HtmlWriter with one
// stylesheet, no script, and a Content-Security-Policy that allows nothing else.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/ingest/common/site.h"
#include "internal/ingest/console/auth.h"
#include "internal/ingest/console/console_store.h"
#include "internal/ingest/console/page_frame.h"
#include "internal/ingest/console/pages.h"
#include "internal/ingest/console/zone.h"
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
  Zone zone;                      // the time zone of accounts that chose none
};

class Console : public Site {
 public:
  // `now` is the wall clock (tests move it).
  Console(Store& reports, ConsoleStore& store, ConsoleOptions options,
          std::function<platform::Time()> now = platform::Now);

  // Unknown paths (404), wrong methods (405, with Allow) and POST bodies that are not forms
  // (415) are answered from the head alone, each a page of the console's frame.
  std::optional<Answer> Screen(const Request& head) override;
  Answer Handle(const Request& request) override;

 private:
  // What a route may serve: none of the session (kOpen), the session if there is a valid one
  // (kLooksUp), or only a valid session, with a POST carrying its CSRF token (kSignedIn).
  enum class Gate { kOpen, kLooksUp, kSignedIn };
  struct Session {
    std::string token;
    std::string token_hash;
    std::string account;
    std::string csrf;
    Zone zone;  // the account's, or the console's default
    bool Valid() const { return !token.empty(); }
  };
  enum class SessionState { kNone, kExpired, kValid };
  // A route's handler; `id` is the report id of a path with one.
  using Handler = Answer (Console::*)(const Request& request, const Session& session, int64_t id);
  struct Route {
    std::string_view method;
    std::string_view pattern;  // a path, or one with "{id}" standing for a report id
    Gate gate;
    Handler handler;
  };
  // The console's routes; a path's methods are allowed in the table's order.
  static std::span<const Route> Routes();
  // The route of this method and path, with the report id in it; nothing when none has both.
  static const Route* Find(std::string_view method, std::string_view path, int64_t* id);

  Answer Serve(const Request& request);
  // The request's session: a failed read in `error`, failed writes (its last use, the removal
  // of an expired one) in `unwritten`.
  SessionState CurrentSession(const Request& request, Session* session, std::string* error,
                              std::string* unwritten);
  // The session gate of a route that has one, then the route.
  Answer Gated(const Request& request, const Route& route, int64_t id, SessionState state,
               const Session& session, const std::string& error);

  // Routes (site.cpp and the page_*.cpp of each page).
  Answer StyleSheetFile(const Request& request, const Session& session, int64_t id);
  Answer Bare(const Request& request, const Session& session, int64_t id);
  Answer SignInForm(const Request& request, const Session& session, int64_t id);
  Answer SignInPost(const Request& request, const Session& session, int64_t id);
  Answer SignOut(const Request& request, const Session& session, int64_t id);
  Answer ListPage(const Request& request, const Session& session, int64_t id);
  Answer SearchPost(const Request& request, const Session& session, int64_t id);
  Answer SavedSearchPage(const Request& request, const Session& session, int64_t id);
  Answer ReportPage(const Request& request, const Session& session, int64_t id);
  Answer DownloadJSON(const Request& request, const Session& session, int64_t id);
  Answer DownloadText(const Request& request, const Session& session, int64_t id);
  Answer OverviewPage(const Request& request, const Session& session, int64_t id);
  Answer HistoryPage(const Request& request, const Session& session, int64_t id);
  Answer ComputerPage(const Request& request, const Session& session, int64_t id);
  Answer NotePost(const Request& request, const Session& session, int64_t id);
  Answer SettingsPost(const Request& request, const Session& session, int64_t id);
  Answer HistoryAnswer(const Session& session, std::string_view message, bool error);

  // The frame of a signed-in page: the account, its zone, the open incidents' banners.
  Frame FrameOf(const Session& session, std::string_view current);

  // `next`: the page to return to after sign-in (checked by ReturnPath when used).
  Answer SignInPage(const Request& request, std::string_view message, int status,
                    std::string_view name = "", std::string_view next = "");
  Answer Download(const Request& request, const Session& session, int64_t id, bool json);
  // Records a view, download or note of a report in the audit record.
  platform::MaybeError Record(const Request& request, const Session& session,
                              std::string_view action, int64_t report_id);

  Store& reports_;
  ConsoleStore& store_;
  ConsoleOptions options_;
  std::function<platform::Time()> now_;
  SignInThrottle throttle_;
  WeekFindingCounts week_findings_;  // the search's finding filter
  // Password checks take 64 MiB and a fraction of a second each: two at a time at most, and a
  // few more waiting; beyond that a sign-in is answered 503 at once rather than holding a
  // thread.
  std::mutex hashing_mu_;
  std::condition_variable hashing_cv_;
  int hashing_ = 0;
  int hashing_waiting_ = 0;
};

}  // namespace vek::ingest::console
