// The look-up API's readers: one token per person, made by `vek-ingest token add`, kept in
// the console's tables as TokenHash, and each look-up made with one written to the audit
// record under its name.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/ingest/api/handlers.h"
#include "internal/ingest/console/console_store.h"

namespace vek::ingest::console {

// What every token starts with, so a leaked one is recognised for what it is.
inline constexpr std::string_view kTokenPrefix = "vekt_";

// A new token: the prefix and 256 random bits as URL-safe base64 (48 characters in all).
std::string NewApiToken();

// The audit action of a look-up.
inline constexpr char kLookupAction[] = "lookup";

// The readers as the console knows them: Identify finds a token by its hash and notes its use;
// Record adds an audit entry `lookup` under the reader's name.
class TokenReaders : public LookupReaders {
 public:
  explicit TokenReaders(
      ConsoleStore& store, std::function<platform::Time()> now = [] { return platform::Now(); })
      : store_(store), now_(std::move(now)) {}

  std::expected<std::optional<std::string>, platform::Error> Identify(
      std::string_view presented) override;
  platform::MaybeError Record(const std::string& reader, std::string_view code, int64_t report_id,
                              std::string_view address, const platform::Time& at) override;

 private:
  ConsoleStore& store_;
  std::function<platform::Time()> now_;
};

}  // namespace vek::ingest::console
