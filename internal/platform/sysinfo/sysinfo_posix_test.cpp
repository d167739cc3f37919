/*
 * Checks the Linux host queries against a second source: /proc, the passwd database,
 * if_nametoindex, getpid and the file system. The tests run against the real machine, so they need
 * a loopback interface named "lo" and a passwd entry for the current user. Two of them change
 * process-wide state, the working directory and the environment.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "internal/platform/sysinfo/sysinfo.h"
#include "testutil/testutil.h"

namespace vek::platform::sysinfo {
namespace {

// Reads the name from /proc, so the expected value does not come through gethostname.
TEST(SysinfoPosixTest, HostnameMatchesKernel) {
  std::ifstream in("/proc/sys/kernel/hostname");
  std::string kernel;
  std::getline(in, kernel);
  ASSERT_FALSE(kernel.empty());
  auto name = Hostname();
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  EXPECT_EQ(*name, kernel);
}

TEST(SysinfoPosixTest, CurrentAccountMatchesPasswd) {
  // pw points to libc's static storage, which a later getpwuid could overwrite; CurrentAccount
  // uses getpwuid_r with its own buffer, so pw can still be compared afterwards.
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  auto account = CurrentAccount();
  ASSERT_TRUE(account.has_value()) << account.error().Message();
  EXPECT_EQ(account->username, pw->pw_name);
  EXPECT_EQ(account->uid, std::to_string(getuid()));
  EXPECT_EQ(account->gid, std::to_string(pw->pw_gid));
}

TEST(SysinfoPosixTest, LoopbackInterface) {
  auto list = Interfaces();
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  const auto lo =
      std::find_if(list->begin(), list->end(), [](const Interface& i) { return i.name == "lo"; });
  ASSERT_NE(lo, list->end());
  // Masking with both bits and comparing with both requires the two to be set together; a plain
  // non-zero test would pass with one.
  EXPECT_EQ(lo->flags & (kFlagUp | kFlagLoopback), kFlagUp | kFlagLoopback)
      << FormatFlags(lo->flags);
  EXPECT_EQ(lo->flags & (kFlagBroadcast | kFlagPointToPoint), 0u) << FormatFlags(lo->flags);
  EXPECT_EQ(lo->index, static_cast<int64_t>(if_nametoindex("lo")));
  EXPECT_GT(lo->mtu, 0);
  ASSERT_FALSE(lo->addresses.empty());
  EXPECT_EQ(FormatAddress(lo->addresses.front()), "127.0.0.1/8");
  // IPv4 before IPv6.
  EXPECT_TRUE(std::is_sorted(lo->addresses.begin(), lo->addresses.end(),
                             [](const Address& a, const Address& b) { return !a.v6 && b.v6; }));
}

// Looks each name up again, which catches an index attached to the wrong interface.
TEST(SysinfoPosixTest, EveryInterfaceHasItsIndex) {
  auto list = Interfaces();
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  for (const Interface& i : *list) {
    EXPECT_EQ(i.index, static_cast<int64_t>(if_nametoindex(i.name.c_str()))) << i.name;
  }
}

TEST(SysinfoPosixTest, ProcessID) { EXPECT_EQ(ProcessID(), getpid()); }

TEST(SysinfoPosixTest, ExecutablePathIsThisTestBinary) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  // The name of the test executable is fixed here, so renaming the build target breaks this test.
  EXPECT_EQ(std::filesystem::path(*path).filename(), "sysinfo_tests");
  EXPECT_TRUE(std::filesystem::path(*path).is_absolute()) << *path;
  EXPECT_TRUE(std::filesystem::exists(*path)) << *path;
}

TEST(SysinfoPosixTest, WorkingDirectoryFollowsChdir) {
  testutil::TempDir dir;
  const auto before = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto got = WorkingDirectory();
  // The old directory is restored before the result is checked; a failing assertion would
  // otherwise return early and leave later tests in the temporary directory.
  ASSERT_EQ(chdir(before.c_str()), 0);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // getcwd reports a path without symbolic links, so the expected path is resolved too; the
  // temporary directory may be reached through a link.
  EXPECT_EQ(std::filesystem::path(*got), std::filesystem::canonical(dir.path()));
}

TEST(SysinfoPosixTest, UserCacheDir) {
  // Each row gives both variables, with nullopt for an unset one. An empty string is a separate
  // case that must act like unset.
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;  // empty: an error
  };
  const Case cases[] = {
      {"/var/cache/me", "/home/me", "/var/cache/me"},
      {std::nullopt, "/home/me", "/home/me/.cache"},
      {"", "/home/me", "/home/me/.cache"},
      // A relative XDG_CACHE_HOME is not a usable place.
      {"relative/cache", "/home/me", "/home/me/.cache"},
      {"/var/cache/me", std::nullopt, "/var/cache/me"},
      {std::nullopt, "", ""},
      {std::nullopt, std::nullopt, ""},
      {"relative", "", ""},
  };
  // The overrides are created inside the loop body, so they end with each row and no value carries
  // over to the next.
  for (const Case& c : cases) {
    testutil::ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
    testutil::ScopedEnv home("HOME", c.home);
    auto got = UserCacheDir();
    const std::string where =
        "XDG_CACHE_HOME=" + c.xdg.value_or("(unset)") + " HOME=" + c.home.value_or("(unset)");
    if (c.want.empty()) {
      // The ASSERT forms end the whole test at the first bad row, before a missing value or error
      // could be read; the text in where names that row.
      ASSERT_FALSE(got.has_value()) << where << " gave " << *got;
      EXPECT_FALSE(got.error().Message().empty());
    } else {
      ASSERT_TRUE(got.has_value()) << where << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << where;
    }
  }
}

}  // namespace
}  // namespace vek::platform::sysinfo
