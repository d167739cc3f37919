/*
 * Runs real child processes through LookPath and Run and checks the path found, the captured
 * output, the error kind and what is left running afterwards. The fixture copies a fake tool into
 * a temporary directory and makes that directory the PATH; command-line flags then tell the tool
 * to print, sleep, exit with a code or start descendants. A last case uses system programs and the
 * PATH the process already had. PATH and the working directory belong to the whole process, so
 * scoped guards change and restore them, and these cases must not run in parallel threads of one
 * process.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/process/process.h"
#include "internal/platform/winutil/winutil.h"
#include "testutil/testutil.h"

namespace vek::platform::process {
namespace {

namespace fs = std::filesystem;

// Two 64 KiB reads plus one byte (2 * 65536 + 1), so the limit is not a multiple of the reader's
// chunk size.
constexpr size_t kCallerLimit = 131073;

// Must match what the tool writes for --stdout-bytes and --stderr-bytes. Letters repeat every 26
// bytes, and 65536 % 26 is 16, so losing one full read chunk would shift the letters and show up
// in a comparison.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::string Utf8(const fs::path& p) { return winutil::ToUTF8(p.wstring()); }

// Guards nest: one made inside a test saves the fixture's value and puts that back, so they must
// be destroyed in reverse order of creation, as locals are.
class ScopedPathEnv {
 public:
  explicit ScopedPathEnv(const std::string& value) : old_(winutil::GetEnv("PATH")) {
    SetEnvironmentVariableW(L"PATH", winutil::ToUTF16(value).c_str());
  }
  ~ScopedPathEnv() {
    // A null value deletes the variable, so a PATH that was unset becomes unset again rather than
    // empty. The temporary wide string lives until the call returns.
    SetEnvironmentVariableW(L"PATH", old_ ? winutil::ToUTF16(*old_).c_str() : nullptr);
  }

 private:
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  // The old directory is saved in the initialiser, before the body switches to the new one.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Each test gets a fresh directory of its own (with a space in its name) as the only PATH
// entry, holding the fake tool as "vek-tool.exe".
class ProcessWindows : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running. The fake tool has to be built into the
  // same directory as the test executable.
  void SetUp() override {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    ASSERT_GT(n, 0u);
    fake_ = fs::path(std::wstring(self, n)).parent_path() / L"vek-fake-tool.exe";
    ASSERT_TRUE(fs::exists(fake_)) << Utf8(fake_);
    bin_ = tmp_.path() / L"bin dir";
    fs::create_directory(bin_);
    path_.emplace(Utf8(bin_));
    Install("vek-tool.exe");
  }

  // An empty dir means bin_. copy_file throws if the target exists, so a name can be installed
  // only once in each directory.
  fs::path Install(const std::string& name, const fs::path& dir = {}) {
    const fs::path to = (dir.empty() ? bin_ : dir) / winutil::ToUTF16(name);
    fs::copy_file(fake_, to);
    return to;
  }

  static RunOutcome RunWith(const Context& ctx, std::vector<std::string> args,
                            size_t limit = SIZE_MAX, std::string command = "vek-tool.exe") {
    return process::Run(ctx, Options{std::move(command), std::move(args), limit});
  }

  // The 60 s deadline turns a hung tool into a failed test instead of a stalled test run.
  static RunOutcome RunTool(std::vector<std::string> args, size_t limit = SIZE_MAX) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60 * kSecond);
    ScopedCancel release(cancel);
    return RunWith(ctx, std::move(args), limit);
  }

  // Members are destroyed in reverse order, so path_ restores PATH while tmp_ still exists. Keep
  // path_ last.
  testutil::TempDir tmp_;
  fs::path fake_;
  fs::path bin_;
  std::optional<ScopedPathEnv> path_;
};

TEST_F(ProcessWindows, NotFoundOnPath) {
  // Windows has a program of this name in system32, but PATH holds only bin_, so it must not be
  // found.
  const RunOutcome r = RunWith(Context::Background(), {}, SIZE_MAX, "tracert.exe");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), R"(exec: "tracert.exe": executable file not found in %PATH%)");
  EXPECT_EQ(r.error->Kind(), ErrorKind::kNotFound);
  // No guessing of an extension, and no path given in the name.
  EXPECT_FALSE(LookPath("vek-tool"));
  // The file exists, yet LookPath refuses any name with a slash, backslash or colon before it
  // searches.
  EXPECT_FALSE(LookPath(Utf8(bin_ / L"vek-tool.exe")));
}

TEST_F(ProcessWindows, WorkingDirectoryIsNeverSearched) {
  const fs::path work = tmp_.path() / L"work";
  fs::create_directory(work);
  Install("planted.exe", work);
  // Must come before the LookPath calls, since each of them reads the current directory afresh.
  const ScopedCwd cwd(work);
  std::string upper = Utf8(work);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> entries = {
      "",
      ".",
      ".\\",
      ";",
      "..\\work",
      "work",
      Utf8(work),
      Utf8(work) + "\\",
      "\"" + Utf8(work) + "\"",
      upper,
      Utf8(tmp_.path() / L"bin dir" / L".." / L"work"),
  };
  // Relative and empty entries fall to the absolute-path check. Full spellings of the directory
  // fall to the working directory comparison, which strips trailing separators, resolves ".." and
  // ignores case.
  for (const std::string& entry : entries) {
    const ScopedPathEnv path(entry);
    auto found = LookPath("planted.exe");
    EXPECT_FALSE(found) << "PATH=" << entry << " found " << found.value_or("");
    const RunOutcome r = RunWith(Context::Background(), {}, SIZE_MAX, "planted.exe");
    ASSERT_TRUE(r.error) << entry;
    EXPECT_EQ(r.error->Kind(), ErrorKind::kNotFound) << entry;
  }
  // The same program in a real PATH directory is found: quoted entries are unquoted.
  const fs::path real = Install("planted.exe");
  // The entries to be skipped come first, so success also shows that skipping one does not end the
  // search.
  const ScopedPathEnv path(".;;" + Utf8(work) + ";\"" + Utf8(bin_) + "\"");
  auto found = LookPath("planted.exe");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, Utf8(real));
}

TEST_F(ProcessWindows, AwkwardArgumentsArriveIntact) {
  // No shell is involved, so "%PATH%" and "a&b|c^d<e>f" must arrive literally. A backslash at the
  // end of a quoted argument must not escape the closing quote. "--exit" and "7" must be printed,
  // not obeyed: an exit code of 7 would set r.error.
  const std::vector<std::string> awkward = {"two words",
                                            "",
                                            " ",
                                            "say \"hi\"",
                                            "\"",
                                            "back\\slash",
                                            "trailing\\",
                                            "two\\\\",
                                            "space and trailing\\",
                                            "\\\"",
                                            "tab\there",
                                            "%PATH%",
                                            "a&b|c^d<e>f",
                                            "naïve ünïcode",
                                            "--exit",
                                            "7"};
  std::vector<std::string> args = {"--print-args"};
  args.insert(args.end(), awkward.begin(), awkward.end());
  const RunOutcome r = RunTool(args);
  // The message is evaluated only when the check fails, so the empty error is not dereferenced on
  // success.
  EXPECT_FALSE(r.error) << r.error->Message();
  std::string want;
  // The brackets make an empty argument visible as "<>", where a dropped one would leave no line.
  for (const std::string& a : awkward) want += "<" + a + ">\n";
  EXPECT_EQ(r.result.out, want);
}

TEST_F(ProcessWindows, ExitCodesReadAsUnsigned) {
  // The last code is above 2147483647; read as a signed 32-bit value it would be -1073741510.
  // Finish widens the DWORD to int64_t, which keeps it positive.
  for (const int64_t code : {int64_t{0}, int64_t{1}, int64_t{255}, int64_t{3221225786}}) {
    const RunOutcome r = RunTool({"--stdout", "before exit", "--exit", std::to_string(code)});
    EXPECT_EQ(r.result.out, "before exit");
    if (code == 0) {
      EXPECT_FALSE(r.error) << r.error->Message();
      continue;
    }
    ASSERT_TRUE(r.error) << code;
    EXPECT_EQ(r.error->Kind(), ErrorKind::kExitStatus);
    EXPECT_EQ(r.error->Code(), code);
    EXPECT_EQ(r.error->Message(), "exit status " + std::to_string(code));
  }
}

TEST_F(ProcessWindows, StartFailureNamesTheCall) {
  // LookPath checks only that the file exists and is not a directory, so it accepts this one and
  // the failure comes from CreateProcessW.
  testutil::WriteFile(bin_ / L"junk.exe", "not a program at all");
  const RunOutcome r = RunWith(Context::Background(), {}, SIZE_MAX, "junk.exe");
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Message().starts_with("CreateProcessW: ")) << r.error->Message();
  EXPECT_EQ(r.error->Kind(), ErrorKind::kGeneric);
}

TEST_F(ProcessWindows, StdoutAndStderrAreCapturedApart) {
  const RunOutcome r =
      RunTool({"--stdout", "out 1\n", "--stderr", "err 1\n", "--stdout", "out 2\n"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.result.out, "out 1\nout 2\n");
  EXPECT_EQ(r.result.err, "err 1\n");
}

TEST_F(ProcessWindows, CaptureLimitKeepsThePrefix) {
  // Exactly at the limit, one byte over, and 4194304 bytes, far over. The tool must still exit
  // with 0 in the last case: the reader keeps draining the pipe after the limit, otherwise the
  // tool would block on a full pipe.
  for (const size_t n : {kCallerLimit, kCallerLimit + 1, size_t{4} << 20}) {
    const std::string count = std::to_string(n);
    const RunOutcome r = RunTool({"--stdout-bytes", count, "--stderr-bytes", count}, kCallerLimit);
    EXPECT_FALSE(r.error) << n;
    const std::string want = Pattern(std::min(n, kCallerLimit));
    EXPECT_EQ(r.result.out.size(), want.size()) << n;
    // Compared inside EXPECT_TRUE so that a mismatch does not print the long strings.
    EXPECT_TRUE(r.result.out == want) << n;
    EXPECT_TRUE(r.result.err == want) << n;
  }
}

TEST_F(ProcessWindows, DeadlineKillsTheToolAndKeepsItsOutput) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kSecond);
  ScopedCancel release(cancel);
  const auto start = MonoClock::now();
  const RunOutcome r =
      RunWith(ctx, {"--stdout", "partial", "--stderr", "warn", "--sleep-ms", "60000"});
  // Well below the tool's 60 s sleep, so passing means it was killed, with slack for a slow
  // machine.
  EXPECT_LT(MonoClock::now() - start, 20 * kSecond);
  EXPECT_EQ(r.result.out, "partial");
  EXPECT_EQ(r.result.err, "warn");
  ASSERT_TRUE(r.error);
  // The run reports the exit status of the killed tool; the reason for the kill is read from the
  // context.
  EXPECT_EQ(r.error->Kind(), ErrorKind::kExitStatus);
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->Kind(), ErrorKind::kDeadlineExceeded);
}

TEST_F(ProcessWindows, CancelEndsTheRunAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ScopedCancel release(cancel);
  std::atomic<int64_t> cancelled_at{0};
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Stored before cancel() is called, so the measured time includes the cancellation itself.
    cancelled_at = MonoClock::now().time_since_epoch().count();
    cancel();
  });
  const RunOutcome r = RunWith(ctx, {"--stdout", "started", "--sleep-ms", "60000"});
  const MonoTime returned = MonoClock::now();
  // Joining first guarantees that cancelled_at has been stored before it is read, and that the
  // thread is done with the locals it refers to.
  canceller.join();
  EXPECT_LT(returned - MonoTime(Duration(cancelled_at.load())), kSecond);
  EXPECT_EQ(r.result.out, "started");
  ASSERT_TRUE(r.error);
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->Kind(), ErrorKind::kCanceled);
}

TEST_F(ProcessWindows, GrandchildHoldingThePipesDoesNotHoldTheRun) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60 * kSecond);
  ScopedCancel release(cancel);
  const auto start = MonoClock::now();
  const RunOutcome r =
      RunWith(ctx, {"--spawn-grandchild-sleep-ms", "60000", "--stdout", "parent done"});
  EXPECT_LT(MonoClock::now() - start, 20 * kSecond);
  EXPECT_FALSE(r.error) << r.error->Message();
  // Shows that the run ended by itself and not through the 60 s deadline.
  EXPECT_FALSE(ctx.Done());
  // "grandchild:" is 11 characters, the offset where the pid starts; stoul stops at the first
  // non-digit after it.
  ASSERT_TRUE(r.result.out.starts_with("grandchild:")) << r.result.out;
  EXPECT_TRUE(r.result.out.ends_with("parent done")) << r.result.out;
  // The grandchild was in the tool's job and ended with it.
  const DWORD pid = static_cast<DWORD>(std::stoul(r.result.out.substr(11)));
  const HANDLE grandchild = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // A null handle is taken to mean the process is already gone. Otherwise the handle becomes
  // signalled when it exits.
  if (grandchild != nullptr) {
    EXPECT_EQ(WaitForSingleObject(grandchild, 5000), WAIT_OBJECT_0);
    CloseHandle(grandchild);
  }
}

TEST_F(ProcessWindows, DescendantThatLeftTheConsoleEndsWithTheRun) {
  // A detached process of the tool's (no console, no pipes of ours) is still in the job.
  const RunOutcome r = RunTool({"--spawn-detached-sleep-ms", "60000"});
  // The tool itself exits normally; it is Finish closing the job that ends the detached process.
  EXPECT_FALSE(r.error) << r.error->Message();
  ASSERT_TRUE(r.result.out.starts_with("detached:")) << r.result.out;
  // "detached:" is 9 characters, so the pid starts at offset 9.
  const DWORD pid = static_cast<DWORD>(std::stoul(r.result.out.substr(9)));
  const HANDLE detached = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (detached != nullptr) {
    EXPECT_EQ(WaitForSingleObject(detached, 5000), WAIT_OBJECT_0);
    CloseHandle(detached);
  }
}

TEST_F(ProcessWindows, StdinIsEmpty) {
  const RunOutcome r = RunTool({"--read-stdin"});
  EXPECT_FALSE(r.error);
  // Standard input is the NUL device, which gives end of file on the first read, so the tool
  // counts 0 bytes.
  EXPECT_EQ(r.result.out, "stdin:0\n");
}

// The system's own programs, found on the system's PATH (wine's includes system32).
TEST(ProcessWindowsSystem, RunsIpconfigAndPing) {
  auto ipconfig = LookPath("ipconfig.exe");
  ASSERT_TRUE(ipconfig) << ipconfig.error().Message();
  // LookPath returns the directory as PATH spells it, and that case varies, so the comparison is
  // made in lower case.
  std::string lower = *ipconfig;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(lower.ends_with("\\system32\\ipconfig.exe")) << *ipconfig;

  // Both runs share this one deadline, and the final Done check covers them together.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60 * kSecond);
  ScopedCancel release(cancel);
  const RunOutcome ip = process::Run(ctx, Options{"ipconfig.exe", {}, kCallerLimit});
  EXPECT_FALSE(ip.error) << ip.error->Message();
  EXPECT_NE(ip.result.out.find("IP"), std::string::npos) << ip.result.out;

  // One echo request to the loopback address, so no network is needed.
  const RunOutcome ping =
      process::Run(ctx, Options{"ping.exe", {"-n", "1", "127.0.0.1"}, kCallerLimit});
  EXPECT_FALSE(ping.error) << ping.error->Message() << "\n" << ping.result.out;
  EXPECT_NE(ping.result.out.find("127.0.0.1"), std::string::npos) << ping.result.out;
  EXPECT_FALSE(ctx.Done());
}

}  // namespace
}  // namespace vek::platform::process
