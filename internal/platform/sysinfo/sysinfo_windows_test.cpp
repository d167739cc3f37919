// winsock2.h goes before every other Windows header.
// clang-format off
#include <winsock2.h>
// clang-format on

#include <gtest/gtest.h>
#include <process.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/platform/sysinfo/sysinfo.h"
#include "internal/platform/winutil/winutil.h"
#include "testutil/testutil.h"

namespace vek::platform::sysinfo {
namespace {

// Used where two Windows sources may spell the same name in different case. The lambda takes
// unsigned char because tolower is undefined for negative values, which UTF-8 bytes would be as
// plain char.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

TEST(SysinfoWindowsTest, HostnameMatchesWinsock) {
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  char buf[256] = {};
  const int rc = gethostname(buf, sizeof buf);
  // Cleanup comes before the check of rc, so a failed assertion cannot leave Winsock started.
  WSACleanup();
  ASSERT_EQ(rc, 0);
  auto name = Hostname();
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  ASSERT_FALSE(name->empty());
  // Winsock may add the domain; the host name is the part before it.
  std::string winsock = buf;
  // With no dot, find returns npos and substr keeps the whole name; "pc1.corp.test" becomes "pc1".
  winsock = winsock.substr(0, winsock.find('.'));
  EXPECT_EQ(Lower(*name), Lower(winsock));
  EXPECT_EQ(name->find('.'), std::string::npos) << *name;
}

// Compares the name taken from the token with what GetUserNameW reports, and checks the form of
// the two SIDs.
TEST(SysinfoWindowsTest, CurrentAccountFromToken) {
  auto account = CurrentAccount();
  ASSERT_TRUE(account.has_value()) << account.error().Message();
  const size_t slash = account->username.find('\\');
  ASSERT_NE(slash, std::string::npos) << account->username;
  // A backslash at position 0 would mean an empty domain part.
  EXPECT_GT(slash, 0u) << account->username;

  wchar_t user[256];
  DWORD size = static_cast<DWORD>(std::size(user));
  ASSERT_TRUE(GetUserNameW(user, &size));
  // On success size counts the terminating zero, so size - 1 is the length of the name.
  EXPECT_EQ(Lower(account->username.substr(slash + 1)),
            Lower(winutil::ToUTF8(std::wstring_view(user, size - 1))));

  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(account->uid.rfind("S-1-", 0), 0u) << account->uid;
  EXPECT_EQ(account->gid.rfind("S-1-", 0), 0u) << account->gid;
  EXPECT_NE(account->uid, account->gid);
}

TEST(SysinfoWindowsTest, ProcessIDMatchesCRT) { EXPECT_EQ(ProcessID(), _getpid()); }

TEST(SysinfoWindowsTest, NumCPUWithinActiveProcessors) {
  // An upper bound and not an equality, because an affinity mask may allow the process fewer
  // processors than are active.
  EXPECT_LE(NumCPU(), static_cast<int64_t>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)));
}

TEST(SysinfoWindowsTest, ExecutablePathIsThisTestBinary) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  // Goes through UTF-16 because a path built from a narrow string on Windows is read in the native
  // narrow encoding, not as UTF-8.
  const std::filesystem::path p(winutil::ToUTF16(*path));
  // Tied to the name of the test binary: renaming the build target means changing this line.
  EXPECT_EQ(Lower(p.filename().string()), "sysinfo_tests.exe");
  EXPECT_TRUE(p.is_absolute()) << *path;
  EXPECT_TRUE(std::filesystem::exists(p)) << *path;
}

TEST(SysinfoWindowsTest, WorkingDirectoryWithNonASCIIName) {
  testutil::TempDir tmp;
  const std::filesystem::path dir = tmp.path() / L"cach\u00E9-\u65E5\u672C";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  auto got = WorkingDirectory();
  // The working directory belongs to the whole process, so it is put back before any assertion can
  // leave the test. Windows also refuses to delete a directory that is in use as the current one,
  // which would get in the way of removing the temporary directory.
  std::filesystem::current_path(before);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(std::filesystem::path(winutil::ToUTF16(*got)), dir);
  // The raw UTF-8 is checked as well as the path: U+00E9 is C3 A9, U+65E5 is E6 97 A5 and U+672C
  // is E6 9C AC.
  EXPECT_NE(got->find("cach\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC"), std::string::npos) << *got;
}

TEST(SysinfoWindowsTest, UserCacheDirFromLocalAppData) {
  {
    testutil::ScopedEnv env("LocalAppData", "C:\\Users\\Zo\xC3\xAB\\AppData\\Local");
    auto got = UserCacheDir();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, "C:\\Users\\Zo\xC3\xAB\\AppData\\Local");
  }
  // Set but empty, and not set at all.
  const std::optional<std::string> unusable[] = {"", std::nullopt};
  // Both values must give the same error, since UserCacheDir does not tell them apart.
  for (const std::optional<std::string>& value : unusable) {
    testutil::ScopedEnv env("LocalAppData", value);
    auto got = UserCacheDir();
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Message(), "%LocalAppData% is not defined");
  }
}

TEST(SysinfoWindowsTest, LoopbackInterfaceFlags) {
  auto list = Interfaces();
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  const auto lo = std::find_if(list->begin(), list->end(),
                               [](const Interface& i) { return (i.flags & kFlagLoopback) != 0; });
  ASSERT_NE(lo, list->end());
  // The software loopback is neither broadcast nor point-to-point.
  EXPECT_EQ(lo->flags & (kFlagBroadcast | kFlagPointToPoint), 0u) << FormatFlags(lo->flags);
  // Shows that the type-based flags were applied, since multicast comes from the adapter type and
  // not from its state.
  EXPECT_NE(lo->flags & kFlagMulticast, 0u) << FormatFlags(lo->flags);
  for (const Interface& i : *list) {
    EXPECT_FALSE(i.name.empty());
    // The value -1 stands for an adapter without a limit; 0 is not accepted.
    EXPECT_TRUE(i.mtu == -1 || i.mtu > 0) << i.name << " mtu " << i.mtu;
    // Up and running go together here.
    EXPECT_EQ((i.flags & kFlagUp) != 0, (i.flags & kFlagRunning) != 0) << i.name;
  }
}

}  // namespace
}  // namespace vek::platform::sysinfo
