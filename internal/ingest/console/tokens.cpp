/*
 * Makes look-up tokens and serves their readers from the console's store. A presented string is
 * filtered by its shape, then hashed and looked up together with the current time; a look-up
 * passed to Record becomes one audit entry. The object keeps only a reference to the store, which
 * must outlive it.
 */
#include "internal/ingest/console/tokens.h"

#include "internal/ingest/console/auth.h"

namespace vek::ingest::console {

std::string NewApiToken() { return std::string(kTokenPrefix) + NewToken(); }

std::expected<std::optional<std::string>, platform::Error> TokenReaders::Identify(
    std::string_view presented) {
  // Anything that cannot be a token costs no query.
  if (!presented.starts_with(kTokenPrefix) || presented.size() > 256) return std::nullopt;
  // Only the hash goes to the store, never the presented text; the time comes from the injected
  // clock, so a test can fix it.
  return store_.UseToken(TokenHash(presented), now_());
}

// The entry carries the caller's `at`, not now_(), and a failed write is returned to the caller,
// not swallowed here.
platform::MaybeError TokenReaders::Record(const std::string& reader, std::string_view code,
                                          int64_t report_id, std::string_view address,
                                          const platform::Time& at) {
  AuditEntry e;
  e.at = at;
  e.account = reader;
  e.address = std::string(address);
  e.action = kLookupAction;
  e.report_id = report_id;
  e.diagnostic_id = std::string(code);
  return store_.Audit(e);
}

}  // namespace vek::ingest::console
