/*
 * Checks password hashing, the name and password rules, tokens, cookie look-up and the sign-in
 * throttle, plus FoldCase from the index header. The throttle takes the time as an argument, so
 * its tests move a made-up clock forward instead of sleeping. Each throttle test builds its own
 * SignInThrottle, and within a test the order of calls matters, because counts left by earlier
 * calls decide the later waits.
 */
#include "internal/ingest/console/auth.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/ingest/console/index.h"

namespace vek::ingest::console {
namespace {

using platform::kMinute;
using platform::kSecond;

TEST(Passwords, AreArgon2idHashesThatVerifyOnlyTheirPassword) {
  auto hash = HashPassword("correct horse battery");
  ASSERT_TRUE(hash) << hash.error().Message();
  EXPECT_TRUE(hash->starts_with("$argon2id$")) << *hash;
  EXPECT_EQ(hash->find("correct"), std::string::npos);
  auto again = HashPassword("correct horse battery");
  ASSERT_TRUE(again);
  EXPECT_NE(*hash, *again);  // salted
  EXPECT_TRUE(VerifyPassword(*hash, "correct horse battery"));
  EXPECT_FALSE(VerifyPassword(*hash, "correct horse batterY"));
  EXPECT_FALSE(VerifyPassword(*hash, ""));
  EXPECT_FALSE(VerifyPassword(std::nullopt, "correct horse battery"));
  // A string that is not a hash at all gives a plain false, the same answer as a wrong password.
  EXPECT_FALSE(VerifyPassword("not a hash", "x"));
}

TEST(Accounts, NamesAndPasswordsHaveTheirRules) {
  for (std::string_view ok : {"ivanov", "i.ivanov@corp", "A_b-1"}) {
    EXPECT_EQ(NameProblem(ok), "") << ok;
  }
  for (std::string_view bad : {"", "иванов", "a b", "a/b", "a;b", "x\n"}) {
    EXPECT_NE(NameProblem(bad), "") << bad;
  }
  // One byte past each limit: 65 against kMaxNameBytes (64) and, below, 1025 against
  // kMaxPasswordBytes (1024). "ten chars!" is exactly the shortest password allowed.
  EXPECT_NE(NameProblem(std::string(65, 'a')), "");
  EXPECT_NE(PasswordProblem("short"), "");
  EXPECT_EQ(PasswordProblem("ten chars!"), "");
  EXPECT_NE(PasswordProblem(std::string(1025, 'x')), "");
}

TEST(Tokens, AreRandomAndKeptOnlyAsHashes) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string t = NewToken();
    // 256 bits at 6 bits a character need 42.7 characters, so 43 without padding.
    EXPECT_EQ(t.size(), 43u);
    EXPECT_EQ(
        t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
  // The set is ordered, so its first and last elements are two different tokens once 100 distinct
  // ones are in it.
  const std::string t = *seen.begin();
  EXPECT_EQ(TokenHash(t), TokenHash(t));
  EXPECT_EQ(TokenHash(t).size(), 64u);
  EXPECT_NE(TokenHash(t), TokenHash(*seen.rbegin()));
  EXPECT_EQ(TokenHash(t).find(t), std::string::npos);
  // The CSRF token belongs to its session and is not the session token.
  EXPECT_EQ(CsrfToken(t), CsrfToken(t));
  EXPECT_NE(CsrfToken(t), CsrfToken(*seen.rbegin()));
  EXPECT_NE(CsrfToken(t), t);
  EXPECT_TRUE(TokensEqual(t, t));
  EXPECT_FALSE(TokensEqual(t, *seen.rbegin()));
  // Equal bytes are not enough: two empty strings do not match, so a token missing on both sides
  // never passes as the right one.
  EXPECT_FALSE(TokensEqual("", ""));
  EXPECT_FALSE(TokensEqual(t, t.substr(1)));
}

TEST(CookieValue, FindsTheNamedCookieOnly) {
  const struct {
    std::string_view header, name;
    std::optional<std::string_view> value;
  } cases[] = {
      {"a=1; __Host-vek-session=tok; b=2", "__Host-vek-session", "tok"},
      {"__Host-vek-session=tok", "__Host-vek-session", "tok"},
      {"x__Host-vek-session=evil; __Host-vek-session=tok", "__Host-vek-session", "tok"},
      {"a=1;b=2", "b", "2"},
      {"a=\"quoted\"", "a", "quoted"},
      {"a=1", "__Host-vek-session", std::nullopt},
      {"", "a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CookieValue(c.header, c.name), c.value) << c.header;
}

TEST(SignInThrottle, WaitsAfterTheFreeTriesPerAccountAndPerAddress) {
  SignInThrottle t(/*free=*/3, /*max_wait=*/8 * kSecond);
  auto at = platform::MonoTime{} + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.Begin("ivanov", "203.0.113.1", at), 0) << i;
  // Three failed tries: the next one waits, from any address for the account and for any
  // account from the address.
  EXPECT_EQ(t.Begin("ivanov", "198.51.100.9", at), 1);
  EXPECT_EQ(t.Begin("petrov", "203.0.113.1", at), 1);
  EXPECT_EQ(t.Begin("petrov", "198.51.100.9", at), 0);
  // Takes the try back from both keys, so petrov's own count is zero again and the later check of
  // petrov from "x" depends on the address alone.
  t.Unchecked("petrov", "198.51.100.9");
  // Each try past the free ones doubles the wait, up to the longest.
  std::vector<int64_t> waits;
  // ivanov starts with 3 counted tries, so the first wait is 1 s. A refused Begin counts nothing;
  // the one made after the wait is the fourth try and sets 2 s, then 4, then 8, and the next would
  // be 16 but is held at 8.
  for (int i = 0; i < 5; ++i) {
    const int64_t wait = t.Begin("ivanov", "x", at);
    ASSERT_GT(wait, 0) << i;
    waits.push_back(wait);
    at += std::chrono::seconds(wait);
    ASSERT_EQ(t.Begin("ivanov", "x", at), 0) << i;
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 8}));
  // A success clears the account, not the address.
  t.Succeeded("ivanov", "x");
  EXPECT_EQ(t.Begin("ivanov", "192.0.2.1", at), 0);
  EXPECT_GT(t.Begin("petrov", "x", at), 0);
  // A key quiet for longer than the longest wait starts afresh.
  at += std::chrono::seconds(9);
  // Getting all three free tries back shows that the address's count was dropped, not merely that
  // its wait had run out.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.Begin("petrov", "x", at), 0) << i;
}

TEST(SignInThrottle, TriesSentAtOnceCountBeforeAnyIsChecked) {
  SignInThrottle t(/*free=*/5);
  const auto at = platform::MonoTime{} + std::chrono::hours(1);
  int checked = 0;
  for (int i = 0; i < 20; ++i) checked += t.Begin("ivanov", "203.0.113.1", at) == 0;
  EXPECT_EQ(checked, 5);
}

TEST(SignInThrottle, SuccessesAndUncheckedTriesDoNotCount) {
  SignInThrottle t(/*free=*/2);
  const auto at = platform::MonoTime{} + std::chrono::hours(1);
  // An office behind one address signs in all day.
  for (int i = 0; i < 10; ++i) {
    // With two free tries, the third name would have to wait if a success left its try on the
    // address.
    const std::string name = "user" + std::to_string(i);
    ASSERT_EQ(t.Begin(name, "203.0.113.1", at), 0) << i;
    t.Succeeded(name, "203.0.113.1");
  }
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(t.Begin("ivanov", "203.0.113.1", at), 0) << i;
    t.Unchecked("ivanov", "203.0.113.1");
  }
}

TEST(SignInThrottle, AFullTableForgetsTheLeastRecentKeyAlone) {
  SignInThrottle t(/*free=*/1, /*max_wait=*/15 * kMinute, /*max_tracked=*/4);
  const auto at = platform::MonoTime{} + std::chrono::hours(1);
  ASSERT_EQ(t.Begin("ivanov", "203.0.113.1", at), 0);  // keys: the address, the account
  ASSERT_EQ(t.Begin("", "198.51.100.1", at), 0);
  ASSERT_EQ(t.Begin("", "198.51.100.2", at), 0);  // the table is full
  ASSERT_EQ(t.Begin("", "198.51.100.3", at), 0);  // forgets 203.0.113.1 alone
  EXPECT_EQ(t.Begin("ivanov", "192.0.2.1", at), 1);
  // petrov's try needs two keys in a full table, so it drops the two oldest: ivanov and
  // 198.51.100.1. With one free try, a remembered key answers 1 and a forgotten one 0, as the next
  // call shows for ivanov.
  EXPECT_EQ(t.Begin("petrov", "203.0.113.1", at), 0);  // forgets the account's key
  EXPECT_EQ(t.Begin("ivanov", "192.0.2.2", at), 0);
}

TEST(FoldCase, LowersASCIIAndCyrillic) {
  EXPECT_EQ(FoldCase("БУХ-01 Ёлка ABC"), "бух-01 елка abc");
  // ё folds to е as well, so either spelling finds the other.
  EXPECT_EQ(FoldCase("СКЛАД-ёлки"), FoldCase("склад-Елки"));
  EXPECT_EQ(FoldCase("a\xff"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vek::ingest::console
