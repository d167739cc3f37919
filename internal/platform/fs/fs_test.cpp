/*
 * Exercises the path and file functions against a real file system, with one set of expectations
 * for POSIX and Windows. Expected paths are written with "/" and converted to the running OS's
 * separator, while files are set up and inspected through std::filesystem and testutil rather than
 * the functions under test. Tests that touch the disk work inside their own testutil::TempDir.
 * Message checks mostly stop at the "<op> <path>: " prefix, because the text after it comes from
 * the OS.
 */
#include "internal/platform/fs/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace vek::platform::fs {
namespace {

namespace stdfs = std::filesystem;

constexpr bool kPosix = stdfs::path::preferred_separator == '/';

// "a/b" with this OS's separator.
std::string N(std::string s) {
  // preferred_separator is wchar_t on Windows, hence the cast; on POSIX the replacement changes
  // nothing.
  std::replace(s.begin(), s.end(), '/', static_cast<char>(stdfs::path::preferred_separator));
  return s;
}

// path::string() would go through the ANSI code page on Windows, so paths handed to the functions
// are converted here instead.
std::string U8(const stdfs::path& p) { return FromNativePath(p); }

TEST(JoinTest, CleansAndUsesTheOSSeparator) {
  EXPECT_EQ(Join({"a", "b"}), N("a/b"));
  // The raw joined text is "a///b/" on POSIX; normalizing gives "a/b/", and Clean then drops the
  // trailing separator.
  EXPECT_EQ(Join({"a/", "/b/"}), N("a/b"));
  EXPECT_EQ(Join({"a//b", "./c"}), N("a/b/c"));
  EXPECT_EQ(Join({"a/b/../c", "d"}), N("a/c/d"));
  EXPECT_EQ(Join({"a", "", "b"}), N("a/b"));
  EXPECT_EQ(Join({"a", ".."}), ".");
  EXPECT_EQ(Join({"/", "reports"}), N("/reports"));
  EXPECT_EQ(Join({"/srv/vek", "vek-diagnostics", "reports"}),
            N("/srv/vek/vek-diagnostics/reports"));
  // A later absolute element does not replace the earlier ones.
  EXPECT_EQ(Join({"/srv/vek", "/etc/passwd"}), N("/srv/vek/etc/passwd"));
  EXPECT_EQ(Join({"отчёты", "Код-1.json"}), N("отчёты/Код-1.json"));
  // No element was used, so Join returns before Clean, which would have turned an empty path into
  // ".".
  EXPECT_EQ(Join({"", ""}), "");
}

TEST(DirTest, Table) {
  EXPECT_EQ(Dir("/opt/vek/vek-diagnostics"), N("/opt/vek"));
  // Dir normalizes before taking the parent: the path becomes "/opt/vek/vek-diagnostics" first, so
  // the "bin/.." pair cannot end up in the answer.
  EXPECT_EQ(Dir("/opt//vek/./bin/../vek-diagnostics"), N("/opt/vek"));
  // The parent is the bare root, which has no relative part, so Clean leaves its separator alone.
  EXPECT_EQ(Dir("/vek-diagnostics"), N("/"));
  EXPECT_EQ(Dir("vek-diagnostics"), ".");
  EXPECT_EQ(Dir("Рабочий стол/vek.exe"), "Рабочий стол");
}

TEST(CreateExclusiveTest, CreatesOnceAndNeverOpensAnExistingFile) {
  testutil::TempDir tmp;
  const std::string path = U8(tmp.path() / "probe");
  ASSERT_FALSE(CreateExclusive(path).has_value());
  EXPECT_TRUE(stdfs::is_regular_file(tmp.path() / "probe"));
  EXPECT_EQ(stdfs::file_size(tmp.path() / "probe"), 0u);

  testutil::WriteFile(tmp.path() / "probe", "keep");
  MaybeError err = CreateExclusive(path);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(AlreadyExists(*err)) << err->Message();
  // rfind with position 0 can only match at the start, so this is a "starts with" check.
  EXPECT_EQ(err->Message().rfind("open " + path + ": ", 0), 0u) << err->Message();
  EXPECT_EQ(testutil::ReadFile(tmp.path() / "probe"), "keep");

  // A directory of that name is taken too.
  stdfs::create_directory(tmp.path() / "sub");
  err = CreateExclusive(U8(tmp.path() / "sub"));
  ASSERT_TRUE(err.has_value());

  // A missing parent folder must stay distinguishable from a name already taken.
  err = CreateExclusive(U8(tmp.path() / "missing" / "probe"));
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(AlreadyExists(*err)) << err->Message();
}

TEST(RemoveFileTest, RemovesAndReportsAMissingFile) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp.path() / "x", "1");
  const std::string path = U8(tmp.path() / "x");
  EXPECT_FALSE(RemoveFile(path).has_value());
  EXPECT_FALSE(stdfs::exists(tmp.path() / "x"));
  MaybeError err = RemoveFile(path);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message().rfind("remove " + path + ": ", 0), 0u) << err->Message();
}

TEST(MakeDirsTest, CreatesMissingParentsAndAcceptsAnExistingDirectory) {
  testutil::TempDir tmp;
  // Learn the umask's effect from a directory made the ordinary way.
  stdfs::create_directory(tmp.path() / "plain");
  // With umask 077 this is 0700, so the check below expects 0755 & 0700 = 0700 for each level.
  const stdfs::perms allowed = stdfs::status(tmp.path() / "plain").permissions();

  const std::string deep = Join({U8(tmp.path()), "a", "b", "c"});
  ASSERT_FALSE(MakeDirs(deep, 0755).has_value());
  EXPECT_TRUE(stdfs::is_directory(ToNativePath(deep)));
  EXPECT_FALSE(MakeDirs(deep, 0755).has_value());
  EXPECT_FALSE(MakeDirs(deep + N("/"), 0755).has_value());
  if (kPosix) {
    for (const char* sub : {"a", "a/b", "a/b/c"}) {
      EXPECT_EQ(stdfs::status(tmp.path() / sub).permissions(),
                static_cast<stdfs::perms>(0755) & allowed)
          << sub;
    }
  }
}

TEST(MakeDirsTest, AFileInTheWayIsAnError) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp.path() / "reports", "not a folder");
  const std::string path = U8(tmp.path() / "reports");
  MaybeError err = MakeDirs(path, 0755);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "mkdir " + path + ": not a directory");

  // Also when the file sits further up.
  err = MakeDirs(Join({path, "deeper"}), 0755);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "mkdir " + path + ": not a directory");
}

TEST(MakeDirsTest, CyrillicNames) {
  testutil::TempDir tmp;
  const std::string path = Join({U8(tmp.path()), "Отчёты", "Иванов"});
  ASSERT_FALSE(MakeDirs(path, 0755).has_value());
  EXPECT_TRUE(stdfs::is_directory(tmp.path() / ToNativePath("Отчёты") / ToNativePath("Иванов")));
}

TEST(WriteWholeFileTest, CreatesTruncatesAndSetsTheBits) {
  testutil::TempDir tmp;
  const std::string path = Join({U8(tmp.path()), "Отчёт.txt"});
  ASSERT_FALSE(WriteWholeFile(path, "a much longer first content\r\n", 0600).has_value());
  EXPECT_EQ(testutil::ReadFile(ToNativePath(path)), "a much longer first content\r\n");
  // Shorter than the first content on purpose: without truncation, 24 of the old 29 bytes would
  // remain after "short".
  ASSERT_FALSE(WriteWholeFile(path, "short", 0600).has_value());
  EXPECT_EQ(testutil::ReadFile(ToNativePath(path)), "short");
  // With no data the write loop never runs, so truncation alone has to empty the file.
  ASSERT_FALSE(WriteWholeFile(path, "", 0600).has_value());
  EXPECT_EQ(testutil::ReadFile(ToNativePath(path)), "");
  if (kPosix) {
    EXPECT_EQ(stdfs::status(ToNativePath(path)).permissions(), static_cast<stdfs::perms>(0600));
    // open() applies its mode only to a new file, so getting back from 0644 to 0600 depends on the
    // fchmod step.
    stdfs::permissions(ToNativePath(path), static_cast<stdfs::perms>(0644));
    ASSERT_FALSE(WriteWholeFile(path, "again", 0600).has_value());
    EXPECT_EQ(stdfs::status(ToNativePath(path)).permissions(), static_cast<stdfs::perms>(0600));
    EXPECT_EQ(testutil::ReadFile(ToNativePath(path)), "again");
  }
}

TEST(WriteWholeFileTest, ADirectoryInTheWayIsAnOpenError) {
  testutil::TempDir tmp;
  stdfs::create_directory(tmp.path() / "x.txt");
  const std::string path = U8(tmp.path() / "x.txt");
  MaybeError err = WriteWholeFile(path, "data", 0600);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message().rfind("open " + path + ": ", 0), 0u) << err->Message();
  EXPECT_NE(err->Code(), 0);
  EXPECT_TRUE(stdfs::is_directory(tmp.path() / "x.txt"));
}

TEST(WriteWholeFileTest, AMissingFolderIsAnOpenError) {
  testutil::TempDir tmp;
  const std::string path = Join({U8(tmp.path()), "missing", "x.json"});
  MaybeError err = WriteWholeFile(path, "data", 0600);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message().rfind("open " + path + ": ", 0), 0u) << err->Message();
  // WriteWholeFile does not create parents; a caller needs MakeDirs first.
  EXPECT_FALSE(stdfs::exists(tmp.path() / "missing"));
}

}  // namespace
}  // namespace vek::platform::fs
