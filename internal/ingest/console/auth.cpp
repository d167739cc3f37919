#include "internal/ingest/console/auth.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>

namespace vek::ingest::console {

using platform::Error;

platform::MaybeError InitSodium() {
  static const int rc = sodium_init();
  if (rc < 0) return Error("libsodium could not be initialised");
  return std::nullopt;
}

std::expected<std::string, Error> HashPassword(std::string_view password) {
  if (auto err = InitSodium()) return std::unexpected(*err);
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return std::unexpected(Error("hash password: out of memory"));
  }
  return std::string(out);
}

namespace {

// A hash of a random password nobody knows, made once: an unknown account costs the same
// work as a known one, so the answer's timing does not tell which names exist.
const std::string& DecoyHash() {
  static const std::string hash = [] {
    auto h = HashPassword(NewToken());
    return h ? *h : std::string();
  }();
  return hash;
}

}  // namespace

bool VerifyPassword(std::optional<std::string_view> hash, std::string_view password) {
  if (InitSodium()) return false;
  const std::string stored(hash ? *hash : std::string_view(DecoyHash()));
  const bool match =
      crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
  return hash.has_value() && match;
}

std::string NameProblem(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return "the name must have 1 to 64 characters";
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-' || c == '@';
    if (!ok) return "the name may hold only ASCII letters, digits and . _ - @";
  }
  return "";
}

std::string PasswordProblem(std::string_view password) {
  if (password.size() < 10) return "the password must have at least 10 characters";
  if (password.size() > kMaxPasswordBytes) return "the password must have at most 1024 bytes";
  return "";
}

std::string NewToken() {
  (void)InitSodium();
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(out, sizeof out, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(raw, sizeof raw);
  return out;
}

std::string TokenHash(std::string_view token) {
  (void)InitSodium();
  unsigned char h[32];
  crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), nullptr, 0);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, h, sizeof h);
  return hex;
}

std::string CsrfToken(std::string_view session_token) {
  (void)InitSodium();
  static constexpr std::string_view kPurpose = "vek-console csrf v1";
  // The key is the session token's hash: a token longer than a key is fine this way.
  unsigned char key[32];
  crypto_generichash(key, sizeof key, reinterpret_cast<const unsigned char*>(session_token.data()),
                     session_token.size(), nullptr, 0);
  unsigned char h[32];
  crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(kPurpose.data()),
                     kPurpose.size(), key, sizeof key);
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(out, sizeof out, h, sizeof h, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return out;
}

bool TokensEqual(std::string_view a, std::string_view b) {
  (void)InitSodium();
  if (a.size() != b.size() || a.empty()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      std::string_view value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

SignInThrottle::SignInThrottle(int free, platform::Duration max_wait, size_t max_tracked)
    : free_(free), max_wait_(max_wait), max_tracked_(std::max<size_t>(max_tracked, 2)) {}

int64_t SignInThrottle::WaitOf(const std::string& key, platform::MonoTime now) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.until <= now) return 0;
  const double s = std::chrono::duration<double>(it->second.until - now).count();
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(s)));
}

void SignInThrottle::SetWait(Entry& e) const {
  if (e.tries < free_) {
    e.until = {};
    return;
  }
  const int doublings = std::min(e.tries - free_, 30);
  const auto wait =
      std::min<platform::Duration>(platform::kSecond * (int64_t{1} << doublings), max_wait_);
  e.until = e.last + std::chrono::duration_cast<platform::MonoClock::duration>(wait);
}

SignInThrottle::Entry& SignInThrottle::Touch(const std::string& key, platform::MonoTime now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= max_tracked_) {
      entries_.erase(ages_.front());
      ages_.pop_front();
    }
    ages_.push_back(key);
    it = entries_.emplace(key, Entry{.age = std::prev(ages_.end())}).first;
  } else {
    ages_.splice(ages_.end(), ages_, it->second.age);
  }
  Entry& e = it->second;
  // A key quiet for longer than the longest wait starts afresh.
  if (e.tries > 0 && now - e.last > max_wait_) e.tries = 0;
  e.last = now;
  return e;
}

int64_t SignInThrottle::Begin(std::string_view account, std::string_view address,
                              platform::MonoTime now) {
  const std::string a = "a:" + std::string(account), i = "i:" + std::string(address);
  std::lock_guard lock(mu_);
  if (const int64_t wait = std::max(WaitOf(a, now), WaitOf(i, now)); wait > 0) return wait;
  for (const std::string* key : {&i, &a}) {
    if (key == &a && account.empty()) break;
    Entry& e = Touch(*key, now);
    ++e.tries;
    SetWait(e);
  }
  return 0;
}

void SignInThrottle::TakeBack(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.tries == 0) return;
  --it->second.tries;
  SetWait(it->second);
}

void SignInThrottle::Succeeded(std::string_view account, std::string_view address) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find("a:" + std::string(account)); it != entries_.end()) {
    ages_.erase(it->second.age);
    entries_.erase(it);
  }
  TakeBack("i:" + std::string(address));
}

void SignInThrottle::Unchecked(std::string_view account, std::string_view address) {
  std::lock_guard lock(mu_);
  TakeBack("a:" + std::string(account));
  TakeBack("i:" + std::string(address));
}

}  // namespace vek::ingest::console
