#include "internal/ingest/console/auth.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/ingest/console/index.h"

namespace vek::ingest::console {
namespace {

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
  EXPECT_FALSE(VerifyPassword("not a hash", "x"));
}

TEST(Accounts, NamesAndPasswordsHaveTheirRules) {
  for (std::string_view ok : {"ivanov", "i.ivanov@corp", "A_b-1"}) {
    EXPECT_EQ(NameProblem(ok), "") << ok;
  }
  for (std::string_view bad : {"", "иванов", "a b", "a/b", "a;b", "x\n"}) {
    EXPECT_NE(NameProblem(bad), "") << bad;
  }
  EXPECT_NE(NameProblem(std::string(65, 'a')), "");
  EXPECT_NE(PasswordProblem("short"), "");
  EXPECT_EQ(PasswordProblem("ten chars!"), "");
  EXPECT_NE(PasswordProblem(std::string(1025, 'x')), "");
}

TEST(Tokens, AreRandomAndKeptOnlyAsHashes) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string t = NewToken();
    EXPECT_EQ(t.size(), 43u);
    EXPECT_EQ(
        t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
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

TEST(SignInThrottle, WaitsGrowPerAccountAndPerAddress) {
  SignInThrottle t(/*free=*/3, /*max_wait=*/8 * kSecond);
  const auto t0 = platform::MonoTime{} + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t.Wait("ivanov", "203.0.113.1", t0), 0);
    t.Failed("ivanov", "203.0.113.1", t0);
  }
  EXPECT_EQ(t.Wait("ivanov", "203.0.113.1", t0), 0);  // three free failures
  t.Failed("ivanov", "203.0.113.1", t0);
  EXPECT_EQ(t.Wait("ivanov", "203.0.113.1", t0), 1);
  // The account waits from any address, and the address waits for any account.
  EXPECT_EQ(t.Wait("ivanov", "198.51.100.9", t0), 1);
  EXPECT_EQ(t.Wait("petrov", "203.0.113.1", t0), 1);
  EXPECT_EQ(t.Wait("petrov", "198.51.100.9", t0), 0);
  t.Failed("ivanov", "203.0.113.1", t0);
  EXPECT_EQ(t.Wait("ivanov", "x", t0), 2);
  for (int i = 0; i < 10; ++i) t.Failed("ivanov", "203.0.113.1", t0);
  EXPECT_EQ(t.Wait("ivanov", "x", t0), 8);  // held at the longest wait
  EXPECT_EQ(t.Wait("ivanov", "x", t0 + std::chrono::seconds(9)), 0);
  // A success clears the account, not the address.
  t.Succeeded("ivanov", "203.0.113.1");
  EXPECT_EQ(t.Wait("ivanov", "x", t0), 0);
  EXPECT_EQ(t.Wait("petrov", "203.0.113.1", t0), 8);
}

TEST(FoldCase, LowersASCIIAndCyrillic) {
  EXPECT_EQ(FoldCase("БУХ-01 Ёлка ABC"), "бух-01 елка abc");
  EXPECT_EQ(FoldCase("СКЛАД-ёлки"), FoldCase("склад-Елки"));
  EXPECT_EQ(FoldCase("a\xff"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vek::ingest::console
