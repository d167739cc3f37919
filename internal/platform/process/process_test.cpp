// The process runner through its interface, on both OSes, with the real test tool
// (tests/tools/fake_tool.cpp) as the child; then what only one OS has. First the pure helpers
// the OS files share.
#include "internal/platform/process/process.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "internal/platform/winutil/winutil.h"
#else
#include <signal.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/fs/fs.h"
#include "testutil/test_server.h"
#include "testutil/testutil.h"

namespace vek::platform::process {
namespace internal {
namespace {

TEST(SplitPathList, SeparatorsAndQuotes) {
  struct Case {
    std::string list;
    char sep;
    bool quotes;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", ':', false, {}},
      {"/usr/bin", ':', false, {"/usr/bin"}},
      {"/a::/b:", ':', false, {"/a", "", "/b", ""}},
      {".:/bin", ':', false, {".", "/bin"}},
      // A quote means nothing on POSIX.
      {"\"/a:b\"", ':', false, {"\"/a", "b\""}},
      {R"(C:\Windows\system32;C:\Windows)", ';', true, {R"(C:\Windows\system32)", R"(C:\Windows)"}},
      {R"("C:\Program Files\x;y";C:\z)", ';', true, {R"(C:\Program Files\x;y)", R"(C:\z)"}},
      {R"(C:\a;;"";C:\b)", ';', true, {R"(C:\a)", "", "", R"(C:\b)"}},
      {R"(C:\"quoted"\part)", ';', true, {R"(C:\quoted\part)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitPathList(c.list, c.sep, c.quotes), c.want) << c.list;
  }
}

TEST(AppendBounded, KeepsAtMostTheLimit) {
  std::string s;
  AppendBounded(s, "abc", 5);
  AppendBounded(s, "def", 5);
  EXPECT_EQ(s, "abcde");
  AppendBounded(s, "ghi", 5);
  EXPECT_EQ(s, "abcde");
  std::string exact;
  AppendBounded(exact, "12345", 5);
  EXPECT_EQ(exact, "12345");
  std::string unbounded;
  AppendBounded(unbounded, "xyz", SIZE_MAX);
  EXPECT_EQ(unbounded, "xyz");
}

// The Microsoft C runtime's splitting of a command line after the program name, written from
// its documented rules, to check that every quoted argument comes back unchanged.
std::vector<std::string> SplitLikeCRT(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) return args;
    std::string arg;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        for (; i < line.size() && line[i] == '\\'; ++i) ++n;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg.push_back('"');
            continue;
          }
          --i;  // the quote is seen again by the loop, as a quote
          continue;
        }
        arg.append(n, '\\');
        --i;
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          ++i;
          continue;
        }
        quoted = !quoted;
        continue;
      }
      arg.push_back(c);
    }
    args.push_back(std::move(arg));
  }
}

TEST(QuoteWindowsArg, QuotesOnlyWhatTheRuntimeWouldSplit) {
  struct Case {
    std::string arg;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {R"(C:\dir\file)", R"(C:\dir\file)"},
      {R"(C:\dir\)", R"(C:\dir\)"},  // unquoted, a trailing backslash is just a backslash
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(\\server\share\)", R"(\\server\share\)"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteWindowsArg(c.arg), c.want) << c.arg;
}

TEST(WindowsCommandLine, RoundTripsThroughTheRuntimeRules) {
  const std::vector<std::string> args = {
      "-n",   "1",        "127.0.0.1",  "",        " ",        "two words",
      "\"",   "\"\"",     "a\\",        "a\\\\",   "a b\\",    "a b\\\\",
      "\\\"", "x\\\\\"y", "\"quoted\"", "tab\tin", "end\\ \"", "naïve ünï",
  };
  const std::string line = WindowsCommandLine("C:\\Program Files\\t.exe", args);
  EXPECT_TRUE(line.starts_with("\"C:\\Program Files\\t.exe\" -n 1 127.0.0.1 \"\" "));
  const std::string rest = line.substr(line.find(".exe\" ") + 6);
  EXPECT_EQ(SplitLikeCRT(rest), args) << line;
}

TEST(Errors, MessagesAndKinds) {
  const Error not_found = NotFoundError("tracert.exe", "%PATH%");
  EXPECT_EQ(not_found.Message(), R"(exec: "tracert.exe": executable file not found in %PATH%)");
  EXPECT_TRUE(Is(not_found, ErrorKind::kNotFound));
  const Error status = ExitStatusError(3221225786);
  EXPECT_EQ(status.Message(), "exit status 3221225786");
  EXPECT_EQ(status.Kind(), ErrorKind::kExitStatus);
  EXPECT_EQ(status.Code(), 3221225786);
}

}  // namespace
}  // namespace internal

namespace {

namespace stdfs = std::filesystem;

const bool kOnWindows = testutil::OnWindows();
const std::string kPathVar = kOnWindows ? "%PATH%" : "$PATH";
const char kListSep = kOnWindows ? ';' : ':';
const char kDirSep = kOnWindows ? '\\' : '/';
// The tool under its PATH name: Windows guesses no extension.
const std::string kTool = testutil::ExeName("vek-tool");

constexpr size_t kCallerLimit = 131073;

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::string U8(const stdfs::path& p) { return fs::FromNativePath(p); }

class ScopedCwd {
 public:
  explicit ScopedCwd(const stdfs::path& dir) : old_(stdfs::current_path()) {
    stdfs::current_path(dir);
  }
  ~ScopedCwd() { stdfs::current_path(old_); }

 private:
  stdfs::path old_;
};

// The number after `marker` in the output, such as the pid in "grandchild:1234"; -1 without.
long NumberAfter(const std::string& out, const std::string& marker) {
  const size_t at = out.find(marker);
  if (at == std::string::npos) return -1;
  return std::stol(out.substr(at + marker.size()));
}

#ifndef _WIN32
// Whether a process is gone: absent, or a zombie nobody has reaped yet.
bool Gone(long pid) {
  const std::string stat = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
}

// Whether the process has been reaped: not even a zombie is left of it.
bool Reaped(long pid) {
  return testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat").empty();
}
#endif

// Whether process `pid` ends within five seconds (on Linux: is at least a zombie).
bool EndsSoon(long pid) {
#ifdef _WIN32
  const winutil::Handle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return true;  // gone already
  return WaitForSingleObject(process.get(), 5000) == WAIT_OBJECT_0;
#else
  for (int i = 0; i < 100 && !Gone(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Gone(pid);
#endif
}

// Whether process `pid` was over when the run returned: on Linux reaped already; on Windows
// ended soon after, since the end of a job reaches its processes a moment after the call.
bool EndedWithTheRun(long pid) {
#ifdef _WIN32
  return EndsSoon(pid);
#else
  return Reaped(pid);
#endif
}

// Each test gets a fresh directory of its own (with a space in its name) as the only PATH
// entry, holding the fake tool as kTool.
class ProcessRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = testutil::BinDir() / testutil::ExeName("vek-fake-tool");
    ASSERT_TRUE(stdfs::exists(fake_)) << U8(fake_);
    bin_ = tmp_.path() / "bin dir";
    stdfs::create_directory(bin_);
    path_.emplace("PATH", U8(bin_));
    Install(kTool);
  }

  stdfs::path Install(const std::string& name, const stdfs::path& dir = {}) {
    const stdfs::path to = (dir.empty() ? bin_ : dir) / fs::ToNativePath(name);
    stdfs::copy_file(fake_, to);
    return to;
  }

  // A /bin/sh script on PATH.
  stdfs::path Script(const std::string& name, const std::string& body) {
    const stdfs::path to = bin_ / name;
    testutil::WriteFile(to, "#!/bin/sh\n" + body);
    stdfs::permissions(to, stdfs::perms::owner_all);
    return to;
  }

  static RunOutcome RunWith(const Context& ctx, std::vector<std::string> args,
                            size_t limit = SIZE_MAX, std::string command = kTool) {
    return process::Run(ctx, Options{std::move(command), std::move(args), limit});
  }

  static RunOutcome RunTool(std::vector<std::string> args, size_t limit = SIZE_MAX) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60 * kSecond);
    ScopedCancel release(cancel);
    return RunWith(ctx, std::move(args), limit);
  }

  testutil::TempDir tmp_;
  stdfs::path fake_;
  stdfs::path bin_;
  std::optional<testutil::ScopedEnv> path_;
};

TEST_F(ProcessRunTest, NotFoundOnPath) {
  const std::string name = testutil::ExeName("vek-no-such-tool");
  const RunOutcome r = RunWith(Context::Background(), {}, SIZE_MAX, name);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "exec: \"" + name + "\": executable file not found in " + kPathVar);
  EXPECT_EQ(r.error->Kind(), ErrorKind::kNotFound);
  EXPECT_TRUE(r.result.out.empty());
  // A name with a directory part is no PATH lookup and is refused the same way.
  auto with_dir = LookPath(U8(bin_ / kTool));
  ASSERT_FALSE(with_dir);
  EXPECT_EQ(with_dir.error().Kind(), ErrorKind::kNotFound);
  // Nor is an extension guessed.
  if (kOnWindows) {
    EXPECT_FALSE(LookPath("vek-tool"));
  }
}

TEST_F(ProcessRunTest, WorkingDirectoryIsNeverSearched) {
  const stdfs::path work = tmp_.path() / "work";
  stdfs::create_directory(work);
  const std::string planted = testutil::ExeName("planted");
  Install(planted, work);
  const ScopedCwd cwd(work);
  const std::string sep(1, kListSep);
  std::vector<std::string> entries = {
      "",
      ".",
      std::string(".") + kDirSep,
      sep,
      std::string("..") + kDirSep + "work",
      "work",
      U8(work),            // the working directory, absolute
      U8(work) + kDirSep,  // ... with a trailing separator
      U8(tmp_.path() / "bin dir" / ".." / "work"),
  };
  if (kOnWindows) {
    std::string upper = U8(work);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    entries.push_back("\"" + U8(work) + "\"");  // quoted
    entries.push_back(upper);                   // in other letters
  } else {
    stdfs::create_directory_symlink(work, tmp_.path() / "link-to-work");
    entries.push_back(U8(tmp_.path() / "link-to-work"));  // through a link
  }
  for (const std::string& entry : entries) {
    const testutil::ScopedEnv path("PATH", entry);
    auto found = LookPath(planted);
    EXPECT_FALSE(found) << "PATH=" << entry << " found " << found.value_or("");
    const RunOutcome r = RunWith(Context::Background(), {}, SIZE_MAX, planted);
    ASSERT_TRUE(r.error) << entry;
    EXPECT_EQ(r.error->Kind(), ErrorKind::kNotFound) << entry;
  }
  // The same program in a real PATH directory is found, after the skipped entries; on Windows
  // a quoted entry is unquoted.
  const stdfs::path real = Install(planted);
  const std::string listed = kOnWindows ? "\"" + U8(bin_) + "\"" : U8(bin_);
  const testutil::ScopedEnv path("PATH", "." + sep + sep + U8(work) + sep + listed);
  auto found = LookPath(planted);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, U8(real));
}

TEST_F(ProcessRunTest, LookPathTakesTheFirstExecutableRegularFile) {
  const stdfs::path a = tmp_.path() / "a";
  const stdfs::path b = tmp_.path() / "b";
  const stdfs::path c = tmp_.path() / "c";
  for (const auto& d : {a, b, c}) stdfs::create_directory(d);
  const std::string tool = testutil::ExeName("tool");
  // b: a directory of that name; c (listed with a trailing separator): the real one. On POSIX
  // a first: a file of that name that may not be run.
  std::string list = U8(b) + kListSep + U8(c) + kDirSep + kListSep + U8(bin_);
  if (!kOnWindows) {
    testutil::WriteFile(a / tool, "#!/bin/sh\n");
    stdfs::permissions(a / tool, stdfs::perms::owner_read | stdfs::perms::owner_write);
    list = U8(a) + kListSep + list;
  }
  stdfs::create_directory(b / tool);
  Install(tool, c);
  Install(tool, bin_);
  const testutil::ScopedEnv path("PATH", list);
  auto found = LookPath(tool);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, U8(c) + kDirSep + tool);
}

TEST_F(ProcessRunTest, ExitCodes) {
  std::vector<int64_t> codes = {0, 1, 2, 255};
  // Windows exit codes are 32 bits, read as unsigned (here STATUS_CONTROL_C_EXIT).
  if (kOnWindows) codes.push_back(3221225786);
  for (const int64_t code : codes) {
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

TEST_F(ProcessRunTest, StartFailureGivesTheSystemsReason) {
  const std::string junk = testutil::ExeName("junk");
  // No program for this OS: text on Windows, a broken ELF header on Linux.
  testutil::WriteFile(bin_ / junk, kOnWindows ? std::string("not a program at all")
                                              : std::string("\x7f"
                                                            "ELF garbage",
                                                            12));
  if (!kOnWindows) stdfs::permissions(bin_ / junk, stdfs::perms::owner_all);
  const RunOutcome r = RunWith(Context::Background(), {}, SIZE_MAX, junk);
  ASSERT_TRUE(r.error);
  if (kOnWindows) {
    EXPECT_TRUE(r.error->Message().starts_with("CreateProcessW: ")) << r.error->Message();
  } else {
    EXPECT_EQ(r.error->Message(), "fork/exec " + U8(bin_ / junk) + ": exec format error");
  }
  EXPECT_EQ(r.error->Kind(), ErrorKind::kGeneric);
}

TEST_F(ProcessRunTest, StdoutAndStderrAreCapturedApart) {
  const RunOutcome r =
      RunTool({"--stdout", "out 1\n", "--stderr", "err 1\n", "--stdout", "out 2\n"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.result.out, "out 1\nout 2\n");
  EXPECT_EQ(r.result.err, "err 1\n");
}

TEST_F(ProcessRunTest, CaptureLimitKeepsThePrefix) {
  for (const size_t n :
       {size_t{0}, kCallerLimit - 1, kCallerLimit, kCallerLimit + 1, size_t{4} << 20}) {
    const std::string count = std::to_string(n);
    const RunOutcome r = RunTool({"--stdout-bytes", count, "--stderr-bytes", count}, kCallerLimit);
    EXPECT_FALSE(r.error) << n;
    const std::string want = Pattern(std::min(n, kCallerLimit));
    EXPECT_EQ(r.result.out.size(), want.size()) << n;
    EXPECT_TRUE(r.result.out == want) << n;
    EXPECT_TRUE(r.result.err == want) << n;
  }
}

// The deadlines below leave wine, which takes a while to start a program, time to let the tool
// print first.
TEST_F(ProcessRunTest, DeadlineKillsTheToolAndKeepsItsOutput) {
  auto [ctx, cancel] =
      WithTimeout(Context::Background(), kOnWindows ? kSecond : 500 * kMillisecond);
  ScopedCancel release(cancel);
  const auto start = MonoClock::now();
  const RunOutcome r =
      RunWith(ctx, {"--stdout", "partial", "--stderr", "warn", "--sleep-ms", "60000"});
  EXPECT_LT(MonoClock::now() - start, 20 * kSecond);
  EXPECT_EQ(r.result.out, "partial");
  EXPECT_EQ(r.result.err, "warn");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Kind(), ErrorKind::kExitStatus);
  if (!kOnWindows) {
    EXPECT_EQ(r.error->Message(), "signal: killed");
  }
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->Kind(), ErrorKind::kDeadlineExceeded);
}

TEST_F(ProcessRunTest, DeadlineStopsAToolThatNeverStopsWriting) {
  auto [ctx, cancel] =
      WithTimeout(Context::Background(), kOnWindows ? kSecond : 300 * kMillisecond);
  ScopedCancel release(cancel);
  const RunOutcome r = RunWith(ctx, {"--write-forever"}, kCallerLimit);
  EXPECT_TRUE(r.result.out == Pattern(kCallerLimit));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Kind(), ErrorKind::kExitStatus);
  EXPECT_TRUE(ctx.Done());
}

TEST_F(ProcessRunTest, CancelEndsTheRunAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ScopedCancel release(cancel);
  testutil::DelayedCancel canceller(cancel, std::chrono::milliseconds(kOnWindows ? 500 : 300));
  const RunOutcome r = RunWith(ctx, {"--stdout", "started", "--sleep-ms", "60000"});
  EXPECT_LT(canceller.SecondsSinceCancel(), 1.0);
  EXPECT_EQ(r.result.out, "started");
  ASSERT_TRUE(r.error);
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->Kind(), ErrorKind::kCanceled);
}

TEST_F(ProcessRunTest, EndedContextStartsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  const RunOutcome r = RunWith(ctx, {"--stdout", "ran"});
  EXPECT_EQ(r.result.out, "");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Kind(), ErrorKind::kCanceled);
}

TEST_F(ProcessRunTest, GrandchildHoldingThePipesDoesNotHoldTheRun) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60 * kSecond);
  ScopedCancel release(cancel);
  const auto start = MonoClock::now();
  const RunOutcome r =
      RunWith(ctx, {"--spawn-grandchild-sleep-ms", "60000", "--stdout", "parent done"});
  EXPECT_LT(MonoClock::now() - start, 20 * kSecond);
  EXPECT_FALSE(r.error) << r.error->Message();
  EXPECT_FALSE(ctx.Done());
  ASSERT_TRUE(r.result.out.starts_with("grandchild:")) << r.result.out;
  EXPECT_TRUE(r.result.out.ends_with("parent done")) << r.result.out;
  // The grandchild was in the tool's process group (job) and went with it.
  const long pid = NumberAfter(r.result.out, "grandchild:");
  ASSERT_GT(pid, 0) << r.result.out;
  EXPECT_TRUE(EndsSoon(pid)) << pid;
}

TEST_F(ProcessRunTest, GrandchildAndToolBothStoppedAtTheDeadline) {
  auto [ctx, cancel] =
      WithTimeout(Context::Background(), kOnWindows ? kSecond : 500 * kMillisecond);
  ScopedCancel release(cancel);
  const auto start = MonoClock::now();
  const RunOutcome r =
      RunWith(ctx, {"--spawn-grandchild-sleep-ms", "60000", "--sleep-ms", "60000"});
  EXPECT_LT(MonoClock::now() - start, 20 * kSecond);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Kind(), ErrorKind::kExitStatus);
  if (!kOnWindows) {
    EXPECT_EQ(r.error->Message(), "signal: killed");
  }
  const long pid = NumberAfter(r.result.out, "grandchild:");
  ASSERT_GT(pid, 0) << r.result.out;
  EXPECT_TRUE(EndsSoon(pid)) << pid;
}

TEST_F(ProcessRunTest, DescendantThatLeftTheGroupEndsWithTheRun) {
  // A tool that starts a daemon of its own (a new session, or no console, and no pipes of
  // ours) and exits: the daemon is out of reach of a group kill, and still must not outlive
  // the run.
  // Nor may one that also takes the runner's owner mark out of its environment.
  for (const auto& [spawn, tool_waits] :
       {std::pair{"--spawn-detached-sleep-ms", false}, std::pair{"--spawn-detached-sleep-ms", true},
        std::pair{"--spawn-unmarked-sleep-ms", false},
        std::pair{"--spawn-unmarked-sleep-ms", true}}) {
    SCOPED_TRACE(std::string(spawn) +
                 (tool_waits ? ", tool killed at the deadline" : ", tool exits at once"));
    auto [ctx, cancel] = WithTimeout(Context::Background(), kSecond);
    ScopedCancel release(cancel);
    std::vector<std::string> args = {spawn, "60000"};
    if (tool_waits) args.insert(args.end(), {"--sleep-ms", "60000"});
    const RunOutcome r = RunWith(ctx, args);
    EXPECT_EQ(r.error.has_value(), tool_waits);
    ASSERT_TRUE(r.result.out.starts_with("detached:")) << r.result.out;
    const long pid = NumberAfter(r.result.out, "detached:");
    ASSERT_GT(pid, 0) << r.result.out;
    EXPECT_TRUE(EndedWithTheRun(pid)) << pid;
  }
}

TEST_F(ProcessRunTest, ArgumentsArriveIntact) {
  // What a shell or the Microsoft C runtime's splitting would change: quotes, backslashes
  // before quotes and at the end, white space, wildcards, variables, separators.
  const std::vector<std::string> awkward = {"two words",   "",
                                            " ",           "say \"hi\"",
                                            "\"",          "'single'",
                                            "back\\slash", "trailing\\",
                                            "two\\\\",     "space and trailing\\",
                                            "\\\"",        "tab\there",
                                            "*",           "$HOME",
                                            "%PATH%",      "a;b|c&d",
                                            "a&b|c^d<e>f", "naïve ünïcode",
                                            "--exit",      "7"};
  std::vector<std::string> args = {"--print-args"};
  args.insert(args.end(), awkward.begin(), awkward.end());
  const RunOutcome r = RunTool(args);
  EXPECT_FALSE(r.error) << r.error->Message();
  std::string want;
  for (const std::string& a : awkward) want += "<" + a + ">\n";
  EXPECT_EQ(r.result.out, want);
}

TEST_F(ProcessRunTest, StdinIsEmpty) {
  const RunOutcome r = RunTool({"--read-stdin"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.result.out, "stdin:0\n");
}

#ifndef _WIN32
// ---------------------------------------------------------------------------------------------
// POSIX only: signals, the memory high-water mark, and tools written as shell scripts that
// misbehave in ways only a POSIX program can (ignoring SIGTERM, closing its streams).

TEST_F(ProcessRunTest, GigabyteOfOutputKeepsMemoryBounded) {
  // ru_maxrss (KiB) is the high-water mark of the whole test process: it must not climb by
  // anything near the gigabyte. Measured as a rise, so that earlier tests and a sanitizer's
  // own memory do not count.
  rusage before{};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &before), 0);
  const RunOutcome r = RunTool({"--stdout-bytes", std::to_string(size_t{1} << 30)}, kCallerLimit);
  EXPECT_FALSE(r.error) << r.error->Message();
  EXPECT_TRUE(r.result.out == Pattern(kCallerLimit));
  rusage after{};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &after), 0);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024);
}

TEST_F(ProcessRunTest, KilledBySignal) {
  Script("self-kill", "echo dying\nkill -KILL $$\necho survived\n");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60 * kSecond);
  ScopedCancel release(cancel);
  const RunOutcome r = RunWith(ctx, {}, SIZE_MAX, "self-kill");
  EXPECT_EQ(r.result.out, "dying\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Kind(), ErrorKind::kExitStatus);
  EXPECT_EQ(r.error->Code(), -1);
  EXPECT_EQ(r.error->Message(), "signal: killed");
  EXPECT_FALSE(ctx.Done());
}

// The agent blocks SIGTERM in its threads and may ignore signals; none of that may reach a
// child, or a tool would survive what should end it.
TEST_F(ProcessRunTest, ChildStartsWithDefaultSignalHandling) {
  Script("self-term", "kill -TERM $$\necho survived\n");
  Script("self-int", "kill -INT $$\necho survived\n");
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {};
  struct sigaction old_int {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGINT, &ignore, &old_int), 0);

  const RunOutcome term = RunWith(Context::Background(), {}, SIZE_MAX, "self-term");
  const RunOutcome intr = RunWith(Context::Background(), {}, SIZE_MAX, "self-int");

  sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  EXPECT_EQ(term.result.out, "");
  ASSERT_TRUE(term.error);
  EXPECT_EQ(term.error->Message(), "signal: terminated");
  EXPECT_EQ(intr.result.out, "");
  ASSERT_TRUE(intr.error);
  EXPECT_EQ(intr.error->Message(), "signal: interrupt");
}

long FirstLinePid(const std::string& out) {
  const size_t nl = out.find('\n');
  if (nl == std::string::npos || nl == 0) return -1;
  return std::stol(out.substr(0, nl));
}

// Tools that misbehave towards their caller. Each prints its pid first; each must end at the
// deadline (not before, not never), keep what it printed, and leave no zombie behind.
TEST_F(ProcessRunTest, MisbehavingToolsEndAtTheDeadline) {
  struct Case {
    const char* name;
    const char* body;
    const char* err;
  };
  const Case cases[] = {
      // Only SIGKILL can end it; the sleep it waits on ignores the same signals.
      {"ignores-term", "trap '' TERM INT HUP QUIT\necho $$\n/bin/sleep 60\necho woke\n", ""},
      // Its stdout is closed but stderr still open.
      {"closes-stdout", "echo $$\nexec >&-\necho still here >&2\n/bin/sleep 60\n", "still here\n"},
      // Both streams are closed: nothing is left to read, yet the tool runs on.
      {"closes-both", "echo $$\nexec >&- 2>&-\n/bin/sleep 60\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.name, c.body);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 500 * kMillisecond);
    ScopedCancel release(cancel);
    const auto start = MonoClock::now();
    const RunOutcome r = RunWith(ctx, {}, SIZE_MAX, c.name);
    EXPECT_LT(MonoClock::now() - start, 20 * kSecond);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Message(), "signal: killed");
    ASSERT_TRUE(ctx.Err());
    EXPECT_EQ(ctx.Err()->Kind(), ErrorKind::kDeadlineExceeded);
    const long pid = FirstLinePid(r.result.out);
    ASSERT_GT(pid, 0) << r.result.out;
    EXPECT_EQ(r.result.out, std::to_string(pid) + "\n");
    EXPECT_EQ(r.result.err, c.err);
    EXPECT_TRUE(Reaped(pid));
  }
}

// Closed output streams do not mean the tool has ended: its exit code still counts, and the
// run waits for it.
TEST_F(ProcessRunTest, ClosedStreamsStillWaitForTheExit) {
  Script("closes-then-exits", "echo $$\nexec >&- 2>&-\n/bin/sleep 0.3\nexit 3\n");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60 * kSecond);
  ScopedCancel release(cancel);
  const RunOutcome r = RunWith(ctx, {}, SIZE_MAX, "closes-then-exits");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Kind(), ErrorKind::kExitStatus);
  EXPECT_EQ(r.error->Code(), 3);
  EXPECT_FALSE(ctx.Done());
  const long pid = FirstLinePid(r.result.out);
  ASSERT_GT(pid, 0) << r.result.out;
  EXPECT_TRUE(Reaped(pid));
}

// A cancel (the user's Ctrl+C) ends a tool that ignores the polite signals just as at once.
TEST_F(ProcessRunTest, CancelEndsAToolThatIgnoresTerm) {
  const stdfs::path ready = tmp_.path() / "ready";
  Script("stubborn",
         "trap '' TERM INT HUP QUIT\necho $$\n: > " + ready.string() + "\n/bin/sleep 60\n");
  auto [ctx, cancel] = WithCancel(Context::Background());
  ScopedCancel release(cancel);
  std::jthread canceller([&, cancel = cancel] {
    for (int i = 0; i < 2000 && !stdfs::exists(ready); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  const auto start = MonoClock::now();
  const RunOutcome r = RunWith(ctx, {}, SIZE_MAX, "stubborn");
  EXPECT_LT(MonoClock::now() - start, 20 * kSecond);
  canceller.join();
  ASSERT_TRUE(stdfs::exists(ready));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "signal: killed");
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->Kind(), ErrorKind::kCanceled);
  const long pid = FirstLinePid(r.result.out);
  ASSERT_GT(pid, 0) << r.result.out;
  EXPECT_TRUE(Reaped(pid));
}
#endif  // !_WIN32

#ifdef _WIN32
// ---------------------------------------------------------------------------------------------
// Windows only: the system's own programs, found on the system's PATH (wine's includes
// system32).

TEST(ProcessSystemPrograms, RunsIpconfigAndPing) {
  auto ipconfig = LookPath("ipconfig.exe");
  ASSERT_TRUE(ipconfig) << ipconfig.error().Message();
  std::string lower = *ipconfig;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(lower.ends_with("\\system32\\ipconfig.exe")) << *ipconfig;

  auto [ctx, cancel] = WithTimeout(Context::Background(), 60 * kSecond);
  ScopedCancel release(cancel);
  const RunOutcome ip = process::Run(ctx, Options{"ipconfig.exe", {}, kCallerLimit});
  EXPECT_FALSE(ip.error) << ip.error->Message();
  EXPECT_NE(ip.result.out.find("IP"), std::string::npos) << ip.result.out;

  const RunOutcome ping =
      process::Run(ctx, Options{"ping.exe", {"-n", "1", "127.0.0.1"}, kCallerLimit});
  EXPECT_FALSE(ping.error) << ping.error->Message() << "\n" << ping.result.out;
  EXPECT_NE(ping.result.out.find("127.0.0.1"), std::string::npos) << ping.result.out;
  EXPECT_FALSE(ctx.Done());
}
#endif  // _WIN32

}  // namespace
}  // namespace vek::platform::process
