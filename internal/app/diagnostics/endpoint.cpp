/*
 * Sends one HTTPS GET to a target's root page and turns the outcome into a record: answered, timed
 * out or failed. The step wraps that check for the collection pipeline: it appends the record to
 * the report whatever the outcome, then returns a warning if the record yields any text for one. A
 * failure therefore travels as data, and the pipeline learns of it through the warning alone.
 */
#include "internal/app/diagnostics/endpoint.h"

#include "internal/platform/http/http.h"
#include "internal/platform/text/timefmt.h"
#include "internal/platform/text/utf8.h"

namespace vek::diagnostics {

namespace http = platform::http;

EndpointCheck finishEndpointCheck(EndpointCheck check) {
  check.FinishedAt = platform::Now();
  check.Duration = platform::Sub(check.FinishedAt, check.StartedAt);
  return check;
}

EndpointCheck runEndpointCheck(const Context& ctx, const std::string& target) {
  return runEndpointCheck(ctx, target, kEndpointCheckTimeout);
}

EndpointCheck runEndpointCheck(const Context& ctx, const std::string& target,
                               platform::Duration limit) {
  const platform::Time start = platform::Now();
  const std::string host(platform::text::TrimSpace(target));
  const std::string url = "https://" + host + "/";
  // Derived from the caller's context, so the request ends at the caller's cancellation or at
  // `limit`, whichever comes first.
  auto [check_ctx, cancel] = platform::WithTimeout(ctx, limit);
  platform::ScopedCancel release(cancel);

  EndpointCheck check;
  check.ID = "https-" + host;
  check.Title = "HTTPS: " + url;
  check.Target = host;
  check.URL = url;
  check.StartedAt = start;

  http::Request req{"GET", url, {{"User-Agent", "vek-diagnostics/1"}, {"Accept", "*/*"}}, ""};
  if (auto err = http::ValidateRequest(req)) {
    check.Status = kEndpointError;
    check.Error = "не удалось подготовить HTTPS-запрос: " + err->Message();
    return finishEndpointCheck(std::move(check));
  }

  auto response = http::Do(check_ctx, req);
  if (!response) {
    // The context, not the response error, tells the two failures apart: an expired deadline is a
    // timeout, while a cancelled caller falls through to the plain error.
    const platform::MaybeError ctx_err = check_ctx.Err();
    if (ctx_err && platform::Is(*ctx_err, platform::ErrorKind::kDeadlineExceeded)) {
      check.Status = kEndpointTimeout;
      check.Error = "HTTPS-запрос превысил лимит времени " + platform::text::FormatDuration(limit);
    } else {
      check.Status = kEndpointError;
      check.Error = "HTTPS-запрос не выполнен: " + response.error().Message();
    }
    return finishEndpointCheck(std::move(check));
  }
  // Status keeps its default here, so a 503 is still an answered check, with the code kept beside
  // it.
  check.StatusCode = response->StatusCode();
  // The head has arrived: that is when the check ends. The body is never read.
  check = finishEndpointCheck(std::move(check));
  response->Close();
  return check;
}

std::string endpointWarningText(const EndpointCheck& check) {
  if (check.Status == kEndpointOK) return {};
  if (!check.Error.empty()) return check.Error;
  return check.Status.value;
}

collectStep endpointStep(const std::string& target) {
  return endpointStep(target, kEndpointCheckTimeout);
}

collectStep endpointStep(const std::string& target, platform::Duration limit) {
  return {{"https-" + target, "HTTPS: https://" + target + "/",
           "Проверка реальной TCP/TLS/HTTP-доступности сервиса"},
          [target, limit](const Context& ctx, Report& report) -> MaybeError {
            // The client's start-up belongs to no check's time.
            http::Prepare();
            EndpointCheck check = runEndpointCheck(ctx, target, limit);
            // Taken before the move below, which may leave the record's strings empty.
            std::string warning = endpointWarningText(check);
            report.EndpointChecks.push_back(std::move(check));
            if (!warning.empty()) return stepWarning(std::move(warning));
            return std::nullopt;
          }};
}

}  // namespace vek::diagnostics
