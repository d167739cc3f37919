// Accounts and sessions: Argon2id password hashes, random session tokens kept only as
// hashes, the CSRF token of a session, cookies, and the throttle on failed sign-ins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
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

inline constexpr size_t kMaxNameBytes = 64;
inline constexpr size_t kMaxPasswordBytes = 1024;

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

// Sign-in tries per account and per address. A try counts when it starts (Begin), so tries
// sent at once are counted before any of them is checked; a success takes its own try back.
// After `free` tries of a key, every further try waits: 1 s after the last free one, doubling
// up to `max_wait`. A success clears the account's count; a key with no try for `max_wait`
// starts afresh. At most `max_tracked` keys are remembered: a full table forgets the key used
// least recently, one at a time.
class SignInThrottle {
 public:
  explicit SignInThrottle(int free = 5, platform::Duration max_wait = 15 * platform::kMinute,
                          size_t max_tracked = 100000);

  // Seconds to wait before this account may be tried from this address (nothing is counted
  // then; an empty account: the address alone); 0: the try is counted and may go on, and ends with
  // Succeeded or Unchecked if it does not fail.
  int64_t Begin(std::string_view account, std::string_view address, platform::MonoTime now);
  // The try succeeded: the account starts afresh, and the address's count loses this try
  // (one good account must not wipe the failures the address made on others).
  void Succeeded(std::string_view account, std::string_view address);
  // The try was never checked (the service was busy or failed): it does not count.
  void Unchecked(std::string_view account, std::string_view address);

 private:
  struct Entry {
    int tries = 0;
    platform::MonoTime last{};
    platform::MonoTime until{};
    std::list<std::string>::iterator age;  // its place in `ages_`
  };
  Entry& Touch(const std::string& key, platform::MonoTime now);
  // `until` from the count: nothing within the free tries, then 1 s doubling up to max_wait.
  void SetWait(Entry& e) const;
  void TakeBack(const std::string& key);
  int64_t WaitOf(const std::string& key, platform::MonoTime now) const;

  int free_;
  platform::Duration max_wait_;
  size_t max_tracked_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> ages_;  // keys, least recently tried first
};

}  // namespace vek::ingest::console
