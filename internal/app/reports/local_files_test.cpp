/*
 * Saves sample reports to disk as a JSON and text pair, then checks which folder was chosen, the
 * returned paths, the exact bytes, and what an error leaves behind. The fixture points the
 * executable and working directory lookups at folders inside a temporary directory and steers the
 * cache directory through environment variables. A test prepares those folders, calls UseDirs, and
 * only then Save. The fallback tests run once with read-only folders and once with folders that do
 * not exist. The remaining tests save beside the running executable, or call the file name filter
 * and the write probe directly.
 */
#include "internal/app/reports/local_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/app/diagnostics/collect_internal.h"
#include "internal/app/reports/text_report.h"
#include "internal/platform/fs/fs.h"
#include "internal/platform/sysinfo/sysinfo.h"
#include "internal/platform/text/timefmt.h"
#include "testutil/sample_report.h"
#include "testutil/testutil.h"

#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

namespace vek::reports {
namespace {

namespace stdfs = std::filesystem;
namespace fs = platform::fs;
using diagnostics::Report;
using platform::Error;

// Fixed at compile time by the path separator. The exact permission checks run only when it is
// true, and Tree rewrites separators only when it is false.
constexpr bool kPosix = stdfs::path::preferred_separator == '/';

std::string U8(const stdfs::path& p) { return fs::FromNativePath(p); }
stdfs::path Native(const std::string& s) { return fs::ToNativePath(s); }

// File names directly in `dir`, sorted.
std::vector<std::string> Listing(const stdfs::path& dir) {
  // The error_code overload makes a folder that does not exist list as empty instead of throwing.
  // The fallback tests use this to run one emptiness check on both kinds of unwritable folder, so
  // an empty result alone does not prove that the folder exists.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) {
    names.push_back(U8(e.path().filename()));
  }
  // Directory iteration has no defined order, so the names must be sorted before they can be
  // compared with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Every file and folder below `root`, as "/"-separated paths relative to it.
std::vector<std::string> Tree(const stdfs::path& root) {
  std::vector<std::string> names;
  // Unlike Listing, this throws when `root` cannot be opened, so a wrong root cannot pass for an
  // empty tree.
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    std::string name = U8(e.path().lexically_relative(root));
    if (!kPosix) std::replace(name.begin(), name.end(), '\\', '/');
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

stdfs::perms Perms(const stdfs::path& p) { return stdfs::status(p).permissions(); }

// Tries a real file creation instead of reading permission bits, because root can create files
// whatever the bits say.
bool CanCreateIn(const stdfs::path& dir) {
  const stdfs::path probe = dir / "can-create";
  // The stream is a temporary, so it is closed at the end of this statement, before the remove
  // below. Windows would refuse to delete a file that is still open.
  bool created = std::ofstream(probe, std::ios::binary).is_open();
  std::error_code ec;
  stdfs::remove(probe, ec);
  return created;
}

// A folder in which this process cannot create files. Root passes every permission check, so
// there the folder becomes a read-only bind mount, made in a mount namespace that this thread
// alone uses and that ends with the process, so nothing leaks onto the host.
class ReadOnlyDir {
 public:
  // Tries the cheap way first: mode 0555, then a trial file. Only when that file can still be
  // created does the constructor go on to mounts, and ready_ stays false if those do not work
  // either.
  explicit ReadOnlyDir(stdfs::path dir) : dir_(std::move(dir)) {
    stdfs::create_directories(dir_);
    stdfs::permissions(dir_, static_cast<stdfs::perms>(0555));
    if (!CanCreateIn(dir_)) {
      ready_ = true;
      return;
    }
#ifdef __linux__
    // A static local, so the namespace is set up once and later instances reuse the result. The
    // order matters: if unshare fails, && stops the second call from changing mount propagation in
    // the namespace shared with the host. Making "/" recursively private keeps the bind mounts
    // below from spreading back.
    static const bool own_namespace =
        unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    const std::string d = dir_.native();
    // Binding the folder onto itself turns it into a mount point of its own, which can then become
    // read-only without touching the file system around it.
    if (own_namespace && mount(d.c_str(), d.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      // Set before the read-only step, so the destructor still unmounts when that step fails.
      mounted_ = true;
      // Linux ignores MS_RDONLY on the call that creates a bind mount, so read-only needs this
      // second, remounting call. The trial file then confirms that it took effect.
      ready_ = mount(nullptr, d.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0 &&
               !CanCreateIn(dir_);
    }
#endif
  }
  // Unmounts first, because a mode change through a read-only mount would fail. MNT_DETACH
  // detaches the mount even while something still uses it. Mode 0755 then gives the owner write
  // access again, so the folder's contents can be deleted.
  ~ReadOnlyDir() {
#ifdef __linux__
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
#endif
    std::error_code ec;
    stdfs::permissions(dir_, static_cast<stdfs::perms>(0755), ec);
  }
  // A copy would unmount and reset the same folder a second time. Deleting the copies also rules
  // out moves, which is why the fixture below holds these objects through unique_ptr.
  ReadOnlyDir(const ReadOnlyDir&) = delete;
  ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;

  // False where no such folder can be made: as root without the right to mount, and on
  // Windows, where a folder's read-only attribute does not stop new files.
  bool ready() const { return ready_; }
  const stdfs::path& path() const { return dir_; }

 private:
  stdfs::path dir_;
  bool ready_ = false;
  bool mounted_ = false;
};

// The full sample under the code `id`, which names the files.
Report SampleReport(std::string id = "VEK-20251103-3F9A0C12") {
  Report r = testutil::FullSampleReport();
  r.DiagnosticID = std::move(id);
  return r;
}

// The exact bytes each file must hold.
void ExpectReportFiles(const LocalFiles& files, const Report& r) {
  // `r` must equal the report that was saved, since the expected bytes are computed from it again
  // here.
  const std::string json = testutil::ReadFile(Native(files.JSON));
  EXPECT_EQ(json, diagnostics::MarshalReport(r, true) + "\n");
  // Guards the substr below: for a shorter string, size() - 2 would wrap around and substr would
  // throw. A failed ASSERT leaves only this helper, and the calling test runs on.
  ASSERT_GE(json.size(), 2u);
  EXPECT_EQ(json.substr(json.size() - 2), "}\n");
  EXPECT_EQ(testutil::ReadFile(Native(files.Text)), formatTextReport(r));
}

// The executable's and the working directory as the save sees them; the cache directory comes
// from the real environment variables.
class SaveLocalTest : public ::testing::Test {
 protected:
  // Both variables are set on every platform, so it does not matter which of them the cache lookup
  // reads. The cache folder itself is not created, which lets the tests take its existence as a
  // sign that the fallback was used.
  SaveLocalTest()
      : cache_(U8(tmp_.path() / "cache")),
        xdg_("XDG_CACHE_HOME", cache_),
        local_app_data_("LocalAppData", cache_) {}

  // Points the sources at `exe_dir` (the executable itself need not exist) and `work_dir`.
  void UseDirs(const stdfs::path& exe_dir, const stdfs::path& work_dir) {
    // The paths are turned into strings first and captured by value, so the two lookups stay valid
    // after the arguments are gone.
    const std::string exe = U8(exe_dir / testutil::ExeName("vek-diagnostics"));
    const std::string wd = U8(work_dir);
    // Replaces just the two directory lookups; the other members of ReportDirSources keep their
    // defaults.
    ReportDirSources sources;
    sources.executable_path = [exe]() -> std::expected<std::string, Error> { return exe; };
    sources.working_directory = [wd]() -> std::expected<std::string, Error> { return wd; };
    sources_ = std::move(sources);
  }

  // Declaration order matters: tmp_ supplies the path for cache_, and cache_ supplies the value
  // for both environment guards. Members are initialized in this order whatever the constructor's
  // list says.
  testutil::TempDir tmp_;
  std::string cache_;
  testutil::ScopedEnv xdg_;
  testutil::ScopedEnv local_app_data_;
  ReportDirSources sources_;

  // Call UseDirs first. Until then sources_ is default-constructed and does not point into tmp_.
  SaveLocalOutcome Save(Report r) const { return SaveLocal(std::move(r), sources_); }
};

// The Cyrillic folder name with a space also checks that paths survive the conversion between
// UTF-8 and the native form.
TEST_F(SaveLocalTest, SavesBesideTheExecutableCreatingReports) {
  const stdfs::path exe_dir = tmp_.path() / Native("Мои программы");
  const stdfs::path work_dir = tmp_.path() / "work";
  stdfs::create_directories(exe_dir);
  stdfs::create_directories(work_dir);
  // A folder made with default permissions shows what the process umask lets through. With umask
  // 077 it gets 0700, and the mode expected for the report folder becomes 0755 & 0700 = 0700; with
  // umask 022 it is the full 0755.
  stdfs::create_directory(tmp_.path() / "plain");
  const stdfs::perms allowed = Perms(tmp_.path() / "plain");
  UseDirs(exe_dir, work_dir);

  const Report r = SampleReport();
  SaveLocalOutcome out = Save(r);
  ASSERT_FALSE(out.error.has_value()) << out.error->Message();
  const std::string dir = fs::Join({U8(exe_dir), "reports"});
  EXPECT_EQ(out.files.Dir, dir);
  EXPECT_EQ(out.files.JSON, fs::Join({dir, "VEK-20251103-3F9A0C12.json"}));
  EXPECT_EQ(out.files.Text, fs::Join({dir, "VEK-20251103-3F9A0C12.txt"}));
  ExpectReportFiles(out.files, r);

  EXPECT_EQ(Listing(Native(dir)),
            (std::vector<std::string>{"VEK-20251103-3F9A0C12.json", "VEK-20251103-3F9A0C12.txt"}));
  // No probe file left behind, and the working directory untouched.
  EXPECT_EQ(Listing(exe_dir), std::vector<std::string>{"reports"});
  EXPECT_TRUE(Listing(work_dir).empty());
  EXPECT_FALSE(stdfs::exists(Native(cache_)));
  if (kPosix) {
    EXPECT_EQ(Perms(Native(dir)), static_cast<stdfs::perms>(0755) & allowed);
    // The files are compared with 0600 itself, not with the masked value: only their owner may
    // read them, even where the umask would allow more.
    EXPECT_EQ(Perms(Native(out.files.JSON)), static_cast<stdfs::perms>(0600));
    EXPECT_EQ(Perms(Native(out.files.Text)), static_cast<stdfs::perms>(0600));
  }
}

// The two ways a folder fails the write probe: it cannot take files, or it is not there.
enum class Unwritable { kReadOnly, kMissing };

class SaveLocalFallbackTest : public SaveLocalTest,
                              public ::testing::WithParamInterface<Unwritable> {
 protected:
  // A folder that fails the probe, or nullopt when this system cannot make one of the kind.
  std::optional<stdfs::path> MakeUnwritable(const std::string& name) {
    // For kMissing the path is returned without creating anything. For kReadOnly the folder is
    // kept in read_only_ even when it is not ready, so its destructor still restores the
    // permissions.
    const stdfs::path dir = tmp_.path() / name;
    if (GetParam() == Unwritable::kMissing) return dir;
    read_only_.push_back(std::make_unique<ReadOnlyDir>(dir));
    if (!read_only_.back()->ready()) return std::nullopt;
    return dir;
  }

  // As a member of the derived class this is destroyed before the base's tmp_, so mounts are gone
  // and permissions restored before the temporary directory goes away.
  std::vector<std::unique_ptr<ReadOnlyDir>> read_only_;
};

// The executable's folder fails the probe and the working directory passes it, so the save must
// land in the second choice and leave the cache folder uncreated.
TEST_P(SaveLocalFallbackTest, WorkingDirectoryWhenTheExecutableDirectoryIsNotWritable) {
  const std::optional<stdfs::path> exe_dir = MakeUnwritable("program");
  if (!exe_dir) GTEST_SKIP() << "no read-only folder can be made here";
  const stdfs::path work_dir = tmp_.path() / "work";
  stdfs::create_directories(work_dir);
  UseDirs(*exe_dir, work_dir);

  const Report r = SampleReport();
  SaveLocalOutcome out = Save(r);
  ASSERT_FALSE(out.error.has_value()) << out.error->Message();
  EXPECT_EQ(out.files.Dir, fs::Join({U8(work_dir), "reports"}));
  ExpectReportFiles(out.files, r);
  EXPECT_EQ(Listing(work_dir), std::vector<std::string>{"reports"});
  // Holds for both kinds: the read-only folder gained nothing, and the nonexistent one was not
  // created with files in it.
  EXPECT_TRUE(Listing(*exe_dir).empty());
  EXPECT_FALSE(stdfs::exists(Native(cache_)));
}

TEST_P(SaveLocalFallbackTest, CacheDirectoryWhenNeitherIsWritable) {
  const std::optional<stdfs::path> exe_dir = MakeUnwritable("program");
  const std::optional<stdfs::path> work_dir = MakeUnwritable("work");
  if (!exe_dir || !work_dir) GTEST_SKIP() << "no read-only folder can be made here";
  UseDirs(*exe_dir, *work_dir);

  const Report r = SampleReport();
  SaveLocalOutcome out = Save(r);
  ASSERT_FALSE(out.error.has_value()) << out.error->Message();
  // The cache folder did not exist: it takes no probe, and its missing parents are made.
  EXPECT_EQ(out.files.Dir, fs::Join({cache_, "vek-diagnostics", "reports"}));
  ExpectReportFiles(out.files, r);
  EXPECT_TRUE(Listing(*exe_dir).empty());
  EXPECT_TRUE(Listing(*work_dir).empty());
}

// With both folders unwritable and no cache directory to be had, the save has nowhere to go and
// must return an error with blank paths.
TEST_P(SaveLocalFallbackTest, NoCacheDirectoryIsAResolveError) {
  const std::optional<stdfs::path> exe_dir = MakeUnwritable("program");
  const std::optional<stdfs::path> work_dir = MakeUnwritable("work");
  if (!exe_dir || !work_dir) GTEST_SKIP() << "no read-only folder can be made here";
  UseDirs(*exe_dir, *work_dir);
  // These guards override the fixture's cache settings for the rest of the test. HOME is included
  // because a cache directory can also be derived from it.
  testutil::ScopedEnv no_xdg("XDG_CACHE_HOME", "");
  testutil::ScopedEnv no_home("HOME", "");
  testutil::ScopedEnv no_local_app_data("LocalAppData", "");
  // Asks the same lookup for its error, so the expected message follows the platform's wording.
  // The ASSERT also proves that the overrides worked before the save is tried.
  const auto cache_error = platform::sysinfo::UserCacheDir();
  ASSERT_FALSE(cache_error.has_value());

  SaveLocalOutcome out = Save(SampleReport());
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->Message(), "resolve report dir: " + cache_error.error().Message());
  // The outer message is a prefix plus the inner one, and Cause() must still give access to the
  // inner error alone.
  ASSERT_NE(out.error->Cause(), nullptr);
  EXPECT_EQ(out.error->Cause()->Message(), cache_error.error().Message());
  EXPECT_EQ(out.files.Dir, "");
  EXPECT_EQ(out.files.JSON, "");
  EXPECT_EQ(out.files.Text, "");
  // Nothing was written: only the unwritable folders are there, when they exist at all.
  const std::vector<std::string> left = GetParam() == Unwritable::kMissing
                                            ? std::vector<std::string>{}
                                            : std::vector<std::string>{"program", "work"};
  // Compares the whole temporary tree, so a cache folder or a leftover probe file would show up as
  // an extra entry.
  EXPECT_EQ(Tree(tmp_.path()), left);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SaveLocalFallbackTest,
                         ::testing::Values(Unwritable::kReadOnly, Unwritable::kMissing),
                         [](const ::testing::TestParamInfo<Unwritable>& param_info) {
                           // The returned text becomes the last part of the test's name, as in
                           // ".../ReadOnly". GoogleTest requires these suffixes to be unique and
                           // to have no spaces or punctuation.
                           return std::string(
                               param_info.param == Unwritable::kReadOnly ? "ReadOnly" : "Missing");
                         });

// The executable's folder takes new files and is therefore chosen. A later failure to create
// "reports" in it is reported as an error and does not start the search for a folder again.
TEST_F(SaveLocalTest, AFileNamedReportsFailsWithoutTryingTheWorkingDirectory) {
  const stdfs::path exe_dir = tmp_.path() / "program";
  const stdfs::path work_dir = tmp_.path() / "work";
  stdfs::create_directories(exe_dir);
  stdfs::create_directories(work_dir);
  testutil::WriteFile(exe_dir / "reports", "in the way");
  UseDirs(exe_dir, work_dir);

  SaveLocalOutcome out = Save(SampleReport());
  ASSERT_TRUE(out.error.has_value());
  const std::string reports = fs::Join({U8(exe_dir), "reports"});
  EXPECT_EQ(out.error->Message(), "create report dir: mkdir " + reports + ": not a directory");
  ASSERT_NE(out.error->Cause(), nullptr);
  EXPECT_EQ(out.error->Cause()->Message(), "mkdir " + reports + ": not a directory");
  EXPECT_EQ(out.files.Dir, "");
  EXPECT_EQ(out.files.JSON, "");
  EXPECT_EQ(out.files.Text, "");
  // The file in the way must keep its contents; the save may neither replace nor remove it.
  EXPECT_EQ(testutil::ReadFile(exe_dir / "reports"), "in the way");
  EXPECT_TRUE(Listing(work_dir).empty());
  EXPECT_FALSE(stdfs::exists(Native(cache_)));
}

TEST_F(SaveLocalTest, ASecondSaveOverwritesThePair) {
  const stdfs::path exe_dir = tmp_.path() / "program";
  stdfs::create_directories(exe_dir);
  UseDirs(exe_dir, tmp_.path());

  Report first = SampleReport();
  // Makes the first pair at least 64 KiB larger than it would be, while the second report below
  // has no commands at all. A write that did not cut the old file would leave a tail, which the
  // byte comparison would catch.
  first.Commands->front().Stdout.append(std::string(64 * 1024, 'x'));
  SaveLocalOutcome out1 = Save(first);
  ASSERT_FALSE(out1.error.has_value()) << out1.error->Message();
  if (kPosix) {
    // A file that someone opened up to others is closed again by the next save.
    stdfs::permissions(Native(out1.files.JSON), static_cast<stdfs::perms>(0644));
    stdfs::permissions(Native(out1.files.Text), static_cast<stdfs::perms>(0644));
  }

  Report second = SampleReport();
  second.Host.Hostname = "second";
  second.Commands.reset();
  SaveLocalOutcome out2 = Save(second);
  ASSERT_FALSE(out2.error.has_value()) << out2.error->Message();
  // Both reports carry the same code, so the second save must use the same two names and not add
  // numbered copies.
  EXPECT_EQ(out2.files.JSON, out1.files.JSON);
  EXPECT_EQ(out2.files.Text, out1.files.Text);
  ExpectReportFiles(out2.files, second);
  EXPECT_EQ(Listing(Native(out2.files.Dir)),
            (std::vector<std::string>{"VEK-20251103-3F9A0C12.json", "VEK-20251103-3F9A0C12.txt"}));
  // A mode given when opening a file applies only if the file is created, so these checks need the
  // save to set the mode again or to replace the file.
  if (kPosix) {
    EXPECT_EQ(Perms(Native(out2.files.JSON)), static_cast<stdfs::perms>(0600));
    EXPECT_EQ(Perms(Native(out2.files.Text)), static_cast<stdfs::perms>(0600));
  }
}

TEST_F(SaveLocalTest, ATextFileFailureKeepsTheJSONFileButReturnsNoPaths) {
  const stdfs::path exe_dir = tmp_.path() / "program";
  // A directory under the text file's name makes opening that file for writing fail, even for
  // root, while the JSON file beside it can still be written.
  stdfs::create_directories(exe_dir / "reports" / "VEK-20251103-3F9A0C12.txt");
  UseDirs(exe_dir, tmp_.path());

  const Report r = SampleReport();
  SaveLocalOutcome out = Save(r);
  ASSERT_TRUE(out.error.has_value());
  const std::string dir = fs::Join({U8(exe_dir), "reports"});
  const std::string text = fs::Join({dir, "VEK-20251103-3F9A0C12.txt"});
  // rfind with position 0 matches only at the start, so this is a prefix test. The end of the
  // message comes from the system and varies.
  EXPECT_EQ(out.error->Message().rfind("write text report: open " + text + ": ", 0), 0u)
      << out.error->Message();
  ASSERT_NE(out.error->Cause(), nullptr);
  EXPECT_EQ(out.error->Message(), "write text report: " + out.error->Cause()->Message());
  EXPECT_EQ(out.files.Dir, "");
  EXPECT_EQ(out.files.JSON, "");
  EXPECT_EQ(out.files.Text, "");
  // The JSON file is complete on disk although the outcome names no files, so a caller cannot
  // learn from the paths that it is there.
  EXPECT_EQ(testutil::ReadFile(Native(fs::Join({dir, "VEK-20251103-3F9A0C12.json"}))),
            diagnostics::MarshalReport(r, true) + "\n");
}

TEST_F(SaveLocalTest, AJSONFileFailureWritesNoTextFile) {
  const stdfs::path exe_dir = tmp_.path() / "program";
  // The same obstacle under the JSON name. The listing at the end holds just this directory, which
  // shows that the text file is not tried after a JSON failure.
  stdfs::create_directories(exe_dir / "reports" / "VEK-20251103-3F9A0C12.json");
  UseDirs(exe_dir, tmp_.path());

  SaveLocalOutcome out = Save(SampleReport());
  ASSERT_TRUE(out.error.has_value());
  const std::string json = fs::Join({U8(exe_dir), "reports", "VEK-20251103-3F9A0C12.json"});
  EXPECT_EQ(out.error->Message().rfind("write json report: open " + json + ": ", 0), 0u)
      << out.error->Message();
  EXPECT_EQ(out.files.JSON, "");
  EXPECT_EQ(Listing(exe_dir / "reports"), std::vector<std::string>{"VEK-20251103-3F9A0C12.json"});
}

TEST_F(SaveLocalTest, CodesWithoutSafeCharactersFallBackToTheUTCTime) {
  const stdfs::path exe_dir = tmp_.path() / "program";
  stdfs::create_directories(exe_dir);
  UseDirs(exe_dir, tmp_.path());
  for (const std::string id : {"", "Отчёт", "-. /:-"}) {
    // The clock can move on during the save, so the name may match the time read before it or the
    // time read after it.
    const std::string before = "VEK-" + platform::text::FormatCompactDateTime(platform::Now());
    SaveLocalOutcome out = Save(SampleReport(id));
    const std::string after = "VEK-" + platform::text::FormatCompactDateTime(platform::Now());
    ASSERT_FALSE(out.error.has_value()) << out.error->Message();
    // stem() cuts from the last dot. That removes exactly ".json", because the base name has no
    // dot of its own.
    const std::string base = U8(Native(out.files.JSON).stem());
    EXPECT_TRUE(base == before || base == after) << id << " -> " << base;
    EXPECT_EQ(out.files.Text, fs::Join({out.files.Dir, base + ".txt"}));
    // The fallback affects only the file names: the contents must still carry the original code.
    ExpectReportFiles(out.files, SampleReport(id));
  }
}

TEST_F(SaveLocalTest, HostileCodesStayInsideTheReportDirectory) {
  // Three levels deep, so that a path climbing out of the report folder would still end inside
  // tmp_, where Tree sees it. For example, "../../etc/passwd" taken literally from
  // a/b/program/reports would give a/b/etc/passwd.
  const stdfs::path exe_dir = tmp_.path() / "a" / "b" / "program";
  stdfs::create_directories(exe_dir);
  UseDirs(exe_dir, tmp_.path());
  struct Case {
    std::string id;
    std::string base;
  };
  // An empty `base` means that no usable character is left and the name must start with "VEK-"
  // instead. In the other rows each unusable character becomes one hyphen and hyphens at the ends
  // are dropped: in "C:\Users\Public\x" the colon and the backslash give the two hyphens of
  // "C--Users".
  const std::vector<Case> cases = {
      {"../../etc/passwd", "etc-passwd"},
      {"..", ""},
      {"../..", ""},
      {"/tmp/x", "tmp-x"},
      {"..\\..\\Windows\\win.ini", "Windows-win-ini"},
      {"C:\\Users\\Public\\x", "C--Users-Public-x"},
      {"\\\\server\\share\\r", "server-share-r"},
      {"x:y", "x-y"},
      {"a\nb\001\177c", "a-b--c"},
      {"%2e%2e%2fx", "2e-2e-2fx"},
  };
  // Starts with the folders, since Tree lists these too; each save then adds its two files.
  std::vector<std::string> want = {"a", "a/b", "a/b/program", "a/b/program/reports"};
  for (const Case& c : cases) {
    SaveLocalOutcome out = Save(SampleReport(c.id));
    ASSERT_FALSE(out.error.has_value()) << c.id << ": " << out.error->Message();
    EXPECT_EQ(out.files.Dir, fs::Join({U8(exe_dir), "reports"})) << c.id;
    EXPECT_EQ(fs::Dir(out.files.JSON), out.files.Dir) << c.id;
    EXPECT_EQ(fs::Dir(out.files.Text), out.files.Dir) << c.id;
    const std::string base = U8(Native(out.files.JSON).stem());
    if (!c.base.empty()) {
      EXPECT_EQ(base, c.base) << c.id;
    } else {
      EXPECT_EQ(base.rfind("VEK-", 0), 0u) << c.id;
    }
    want.push_back("a/b/program/reports/" + base + ".json");
    want.push_back("a/b/program/reports/" + base + ".txt");
  }
  // Tree returns sorted names, so this list must be sorted as well. The two codes that fall back
  // to the time can get the same name, and unique removes only neighbouring duplicates, so it has
  // to follow the sort.
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  EXPECT_EQ(Tree(tmp_.path()), want);
}

// The real executable's folder, as the agent finds it when it runs: the build's bin folder.
TEST(SaveLocalRealTest, SavesBesideTheRunningExecutable) {
  auto exe = platform::sysinfo::ExecutablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().Message();
  const std::string exe_dir = fs::Dir(*exe);
  if (!isWritableDir(exe_dir)) GTEST_SKIP() << exe_dir << " is not writable";
  const std::string reports = fs::Join({exe_dir, "reports"});
  // Must be read before the save, which creates the folder. The cleanup uses it to leave a folder
  // alone that was there before the test.
  const bool had_reports = stdfs::exists(Native(reports));
  const std::string id = diagnostics::newDiagnosticID() + "-UNITTEST";

  const Report r = SampleReport(id);
  // Passing no sources uses the default lookups, so this is the one test here that saves outside a
  // temporary directory.
  SaveLocalOutcome out = SaveLocal(r);
  ASSERT_FALSE(out.error.has_value()) << out.error->Message();
  EXPECT_EQ(out.files.Dir, reports);
  EXPECT_EQ(out.files.JSON, fs::Join({reports, id + ".json"}));
  ExpectReportFiles(out.files, r);
  for (const auto& name : Listing(Native(exe_dir))) {
    // Checks that the write probe cleaned up after itself: no name in the folder may begin with
    // its prefix.
    EXPECT_EQ(name.rfind(".write-test-", 0), std::string::npos) << name;
  }

  std::error_code ec;
  stdfs::remove(Native(out.files.JSON), ec);
  stdfs::remove(Native(out.files.Text), ec);
  // remove deletes a directory only when it is empty, so files that something else put there in
  // the meantime keep the folder alive.
  if (!had_reports) stdfs::remove(Native(reports), ec);
}

TEST(SafeFileNameTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A newly generated code must pass through unchanged, so that the file name matches the code
  // shown in the report.
  const std::string real_code = diagnostics::newDiagnosticID();
  // In " a/b:c " the spaces, slash and colon become "-a-b-c-", and dropping the outer hyphens
  // leaves "a-b-c". Inner runs are kept: in "Ab Вг 9" two spaces and two Cyrillic letters give
  // four hyphens.
  const std::vector<Case> cases = {
      {" a/b:c ", "a-b-c"},
      {"VEK-20251103-3F9A0C12", "VEK-20251103-3F9A0C12"},
      {real_code, real_code},
      {"VEK-20251103-070509", "VEK-20251103-070509"},
      {"under_score", "under_score"},
      {"", ""},
      {"Отчёт", ""},
      {"Отчёт-1", "1"},
      {"Ab Вг 9", "Ab----9"},
      {"..", ""},
      {"../../etc/passwd", "etc-passwd"},
      {"a\\b\\c", "a-b-c"},
      {"a.b", "a-b"},
      {"--a--b--", "a--b"},
      {"\t\r\n\x01x\x1f\x7f", "x"},
      {"a\001\002b", "a--b"},
      // One hyphen per invalid byte (octal escapes: 0xFF 0xFE, a lone lead byte, a cut
      // three-byte sequence, an overlong "/"), one per character however many bytes it has.
      {"a\377\376b", "a--b"},
      {"a\320b", "a-b"},
      {"a\342\202b", "a--b"},
      {"a\300\257b", "a--b"},
      {"a€b😀c", "a-b-c"},
      {"a%2Fb", "a-2Fb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safeFileName(c.in), c.want) << c.in;
  }
}

TEST(IsWritableDirTest, RealFolders) {
  testutil::TempDir tmp;
  EXPECT_TRUE(isWritableDir(U8(tmp.path())));
  // The probe creates a file to find its answer, so the folder must be empty again afterwards.
  EXPECT_TRUE(Listing(tmp.path()).empty());

  const stdfs::path cyrillic = tmp.path() / Native("Рабочий стол");
  stdfs::create_directory(cyrillic);
  EXPECT_TRUE(isWritableDir(U8(cyrillic)));
  EXPECT_TRUE(Listing(cyrillic).empty());

  EXPECT_FALSE(isWritableDir(U8(tmp.path() / "missing")));
  testutil::WriteFile(tmp.path() / "file", "x");
  EXPECT_FALSE(isWritableDir(U8(tmp.path() / "file")));
  // Names sort by byte value, which puts ASCII "file" before the Cyrillic name. This check has to
  // come before the read-only folder is added to the same directory.
  EXPECT_EQ(Listing(tmp.path()), (std::vector<std::string>{"file", "Рабочий стол"}));

  ReadOnlyDir read_only(tmp.path() / "read-only");
  if (read_only.ready()) {
    EXPECT_FALSE(isWritableDir(U8(read_only.path())));
    EXPECT_TRUE(Listing(read_only.path()).empty());
  }
}

TEST(IsWritableDirTest, ATakenNameGetsAFreshNumber) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp.path() / ".write-test-7", "someone else's");
  // The first two draws hit the name that is taken and the third is free, so the probe must draw
  // exactly three times.
  std::vector<uint32_t> numbers = {7, 7, 8};
  size_t next = 0;
  {
    ReportDirSources fake;
    // The index is clamped to the last element, so extra draws would repeat 8 instead of reading
    // past the end, while `next` still counts them.
    fake.probe_number = [&] { return numbers[std::min(next++, numbers.size() - 1)]; };
    EXPECT_TRUE(isWritableDir(U8(tmp.path()), fake));
  }
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(Listing(tmp.path()), std::vector<std::string>{".write-test-7"});
  // The probe must neither overwrite nor delete a file that it did not create.
  EXPECT_EQ(testutil::ReadFile(tmp.path() / ".write-test-7"), "someone else's");

  // A name that stays taken is given up on after a few draws.
  size_t draws = 0;
  {
    ReportDirSources fake;
    fake.probe_number = [&] {
      ++draws;
      return 7u;
    };
    EXPECT_FALSE(isWritableDir(U8(tmp.path()), fake));
  }
  // Bounds the number of attempts without fixing it: there must be at least one retry, and the
  // loop must end.
  EXPECT_GT(draws, 1u);
  EXPECT_LT(draws, 1000u);
  EXPECT_EQ(testutil::ReadFile(tmp.path() / ".write-test-7"), "someone else's");
}

}  // namespace
}  // namespace vek::reports
