// Accounts and sessions: Argon2id password hashes, random session tokens kept only as
// hashes, the CSRF token of a session, cookies, and the throttle on failed sign-ins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"

namespace vek::ingest::console {

// libsodium ready for use (initialised once); an error when it cannot be.
platform::MaybeError InitSodium();

// An Argon2id hash in libsodium's string form, with the interactive limits (64 MiB, 2 passes).
std::expected<std::string, platform::Error> HashPassword(std::string_view password);
// Whether the password matches the hash. With no hash (an unknown account) the same work is
// done against a hash of nothing anyone knows, and the answer is false.
bool VerifyPassword(std::optional<std::string_view> hash, std::string_view password);

// An account name: 1 to 64 of ASCII letters, digits, '.', '_', '-' and '@'. The reason a name
// is refused, or empty.
std::string NameProblem(std::string_view name);
// A password: 10 to 1024 bytes. The reason it is refused, or empty.
std::string PasswordProblem(std::string_view password);

// 256 random bits as URL-safe base64 without padding (43 characters).
std::string NewToken();
// What the store keeps of a token: its BLAKE2b-256 hash, in hex.
std::string TokenHash(std::string_view token);
// The CSRF token of a session: a keyed hash of the session token, so it is never stored and
// changes with the session.
std::string CsrfToken(std::string_view session_token);
// Compares two tokens in time that does not depend on where they differ.
bool TokensEqual(std::string_view a, std::string_view b);

// The value of a cookie in a Cookie header, if present.
std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name);

// Failed sign-ins per account and per address. After `free` failures of a key, every further
// try waits: 1 s after the first failure past that, doubling up to `max_wait`. A success
// clears the account's count; a key with no failure for `max_wait` starts afresh. At most
// max_tracked keys are remembered; a full table drops the keys whose wait has passed, then all of
// them.
class SignInThrottle {
 public:
  explicit SignInThrottle(int free = 5, platform::Duration max_wait = 15 * platform::kMinute,
                          size_t max_tracked = 100000);

  // Seconds to wait before this account may be tried from this address; 0: go on.
  int64_t Wait(std::string_view account, std::string_view address, platform::MonoTime now);
  void Failed(std::string_view account, std::string_view address, platform::MonoTime now);
  void Succeeded(std::string_view account, std::string_view address);

 private:
  struct Entry {
    int failures = 0;
    platform::MonoTime until{};
    platform::MonoTime last{};
  };
  void Fail(const std::string& key, platform::MonoTime now);
  int64_t WaitOf(const std::string& key, platform::MonoTime now) const;

  int free_;
  platform::Duration max_wait_;
  size_t max_tracked_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace vek::ingest::console
