/*
 * Runs real child processes through Run and LookPath on Linux and checks the captured output, the
 * error kind and text, and what is left of the child afterwards. The fixture copies a fake tool
 * into a temporary directory and makes that directory the whole PATH; tests then drive the tool by
 * flags, or write small shell scripts beside it for behaviour the flags do not cover. Calls go
 * through RunWith, with RunTool adding a 60 second deadline around it. Process-wide state (PATH,
 * working directory, signal handling) is changed during a test and put back before the next one.
 * Process ids printed by the children are looked up in /proc to see whether they have ended.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/process/process.h"
#include "testutil/testutil.h"

namespace vek::platform::process {
namespace {

namespace fs = std::filesystem;

// Two times 65536 plus one. It is no multiple of 26, so a full capture stops in the middle of the
// alphabet: its last byte, index 131072, is 'g' (131072 % 26 = 6).
constexpr size_t kCallerLimit = 131073;

// Rebuilds the bytes expected from the tool's bulk output flags, so it must stay in step with what
// the tool writes. Index 26 is 'a' again: Pattern(28) is the alphabet followed by "ab".
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied into a string before setenv runs, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset has to be removed again; setting it to "" would leave it present
    // but empty, which is a different state for PATH.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object. The callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  // The initializer runs before the body, so old_ holds the directory from before the change.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Each test gets a fresh directory of its own as the only PATH entry, holding the fake tool
// as "vek-tool".
class ProcessPosix : public ::testing::Test {
 protected:
  void SetUp() override {
    // The link leads to the running test binary, so the fake tool is found beside it whatever the
    // working directory is.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    fake_ = self.parent_path() / "vek-fake-tool";
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its tool.
    ASSERT_TRUE(fs::exists(fake_)) << fake_;
    bin_ = tmp_.path() / "bin";
    fs::create_directory(bin_);
    // From here on a bare command name resolves in bin_ alone. That is why the scripts call
    // /bin/sleep by its full path, while echo, kill and trap are built into the shell.
    path_.emplace("PATH", bin_.string());
    Install("vek-tool");
  }

  fs::path Install(const std::string& name, const fs::path& dir = {}) {
    const fs::path to = (dir.empty() ? bin_ : dir) / name;
    // Without an overwrite option copy_file throws if the target exists, so a name can be
    // installed just once per directory in a test.
    fs::copy_file(fake_, to);
    return to;
  }

  fs::path Script(const std::string& name, const std::string& body) {
    const fs::path to = bin_ / name;
    testutil::WriteFile(to, "#!/bin/sh\n" + body);
    // Without the execute permission the script could not be started as a program.
    fs::permissions(to, fs::perms::owner_all);
    return to;
  }

  // The default limit of SIZE_MAX amounts to no limit on the capture. The context comes from the
  // caller, so tests of deadlines and cancels use this one directly.
  static RunOutcome RunWith(const Context& ctx, std::vector<std::string> args,
                            size_t limit = SIZE_MAX, std::string command = "vek-tool") {
    return process::Run(ctx, Options{std::move(command), std::move(args), limit});
  }

  static RunOutcome RunTool(std::vector<std::string> args, size_t limit = SIZE_MAX) {
    // The deadline is a backstop: a tool that hangs becomes a failed test after a minute instead
    // of blocking the suite.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60 * kSecond);
    ScopedCancel release(cancel);
    return RunWith(ctx, std::move(args), limit);
  }

  testutil::TempDir tmp_;
  fs::path fake_;
  fs::path bin_;
  // Declared after tmp_ so that it is destroyed first: PATH is restored before the directory it
  // names goes away.
  std::optional<ScopedEnv> path_;
};

TEST_F(ProcessPosix, NotFoundOnPath) {
  const RunOutcome r = RunWith(Context::Background(), {}, SIZE_MAX, "vek-no-such-tool");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), R"(exec: "vek-no-such-tool": executable file not found in $PATH)");
  EXPECT_EQ(r.error->Kind(), ErrorKind::kNotFound);
  EXPECT_TRUE(r.result.out.empty());
  // A name with a directory part is no PATH lookup and is refused the same way.
  auto with_dir = LookPath((bin_ / "vek-tool").string());
  ASSERT_FALSE(with_dir);
  EXPECT_EQ(with_dir.error().Kind(), ErrorKind::kNotFound);
}

TEST_F(ProcessPosix, WorkingDirectoryIsNeverSearched) {
  const fs::path work = tmp_.path() / "work";
  fs::create_directory(work);
  // At this point the only copy of the program is in the working directory, so any hit in the loop
  // means that directory was searched.
  Install("planted", work);
  fs::create_directory_symlink(work, tmp_.path() / "link-to-work");
  // Must be in place before the lookups, since ".", "./" and "../work" lead to this directory only
  // from inside it.
  const ScopedCwd cwd(work);
  // Different spellings of one directory. An empty PATH element traditionally means the working
  // directory, and ":" is two such elements. The link and the ".." form would slip past a plain
  // comparison of path text.
  const std::vector<std::string> entries = {
      "",
      ".",
      "./",
      ":",
      "../work",
      work.string(),                            // the working directory, absolute
      (tmp_.path() / "link-to-work").string(),  // ... through a link
      (tmp_.path() / "bin" / ".." / "work").string(),
  };
  for (const std::string& entry : entries) {
    const ScopedEnv path("PATH", entry);
    auto found = LookPath("planted");
    EXPECT_FALSE(found) << "PATH=" << entry << " found " << found.value_or("");
    // Run is checked as well as LookPath, so that starting a program cannot find what the lookup
    // refuses.
    const RunOutcome r = RunWith(Context::Background(), {}, SIZE_MAX, "planted");
    ASSERT_TRUE(r.error) << entry;
    EXPECT_EQ(r.error->Kind(), ErrorKind::kNotFound) << entry;
  }
  // The same program in a real PATH directory is found, after the skipped entries.
  const fs::path real = Install("planted");
  // Splits into ".", "", the work directory and bin_. The first three must be passed over without
  // ending the search.
  const ScopedEnv path("PATH", ".::" + work.string() + ":" + bin_.string());
  auto found = LookPath("planted");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, real.string());
}

TEST_F(ProcessPosix, LookPathTakesTheFirstExecutableRegularFile) {
  const fs::path a = tmp_.path() / "a";
  const fs::path b = tmp_.path() / "b";
  const fs::path c = tmp_.path() / "c";
  for (const auto& d : {a, b, c}) fs::create_directory(d);
  // a: not executable; b: a directory of that name; c: the real one.
  testutil::WriteFile(a / "tool", "#!/bin/sh\n");
  fs::permissions(a / "tool", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(b / "tool");
  Install("tool", c);
  // A second valid candidate later in PATH, so the test also fails if the last match wins instead
  // of the first.
  Install("tool", bin_);
  const ScopedEnv path("PATH",
                       a.string() + ":" + b.string() + ":" + c.string() + "/:" + bin_.string());
  auto found = LookPath("tool");
  ASSERT_TRUE(found) << found.error().Message();
  // The entry was listed as "c/", and the result must hold one slash there, not two.
  EXPECT_EQ(*found, c.string() + "/tool");
}

TEST_F(ProcessPosix, ExitCodes) {
  // 255 is the largest status a POSIX parent gets from wait, which keeps the low 8 bits.
  for (const int code : {0, 1, 2, 255}) {
    const RunOutcome r = RunTool({"--stdout", "before exit", "--exit", std::to_string(code)});
    EXPECT_EQ(r.result.out, "before exit");
    if (code == 0) {
      // The message after << is evaluated only when the check fails, which is when an error exists
      // to be read.
      EXPECT_FALSE(r.error) << r.error->Message();
      continue;
    }
    ASSERT_TRUE(r.error) << code;
    EXPECT_EQ(r.error->Kind(), ErrorKind::kExitStatus);
    EXPECT_EQ(r.error->Code(), code);
    EXPECT_EQ(r.error->Message(), "exit status " + std::to_string(code));
  }
}

TEST_F(ProcessPosix, KilledBySignal) {
  // $$ is the shell's own pid, and SIGKILL can be neither caught nor ignored, so the last echo
  // must never show up in the output.
  Script("self-kill", "echo dying\nkill -KILL $$\necho survived\n");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60 * kSecond);
  ScopedCancel release(cancel);
  const RunOutcome r = RunWith(ctx, {}, SIZE_MAX, "self-kill");
  EXPECT_EQ(r.result.out, "dying\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Kind(), ErrorKind::kExitStatus);
  // A process ended by a signal has no exit code; -1 lies outside the 0 to 255 range of real ones.
  EXPECT_EQ(r.error->Code(), -1);
  EXPECT_EQ(r.error->Message(), "signal: killed");
  // Shows that the signal was the script's own and not the run's deadline.
  EXPECT_FALSE(ctx.Done());
}

// The agent blocks SIGTERM in its threads and may ignore signals; none of that may reach a
// child, or a tool would survive what should end it.
TEST_F(ProcessPosix, ChildStartsWithDefaultSignalHandling) {
  Script("self-term", "kill -TERM $$\necho survived\n");
  Script("self-int", "kill -INT $$\necho survived\n");
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // A blocked signal mask is inherited through fork and exec. If it reached the script, its
  // SIGTERM would stay pending and the script would go on to print "survived".
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {};
  struct sigaction old_int {};
  // Exec resets caught signals to their defaults but keeps ignored ones ignored, so SIG_IGN is the
  // disposition that could leak into a child.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGINT, &ignore, &old_int), 0);

  const RunOutcome term = RunWith(Context::Background(), {}, SIZE_MAX, "self-term");
  const RunOutcome intr = RunWith(Context::Background(), {}, SIZE_MAX, "self-int");

  // Restored before the first ASSERT, because a failing ASSERT returns from the test and would
  // leave later tests with SIGINT ignored and SIGTERM blocked.
  sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  EXPECT_EQ(term.result.out, "");
  ASSERT_TRUE(term.error);
  EXPECT_EQ(term.error->Message(), "signal: terminated");
  EXPECT_EQ(intr.result.out, "");
  ASSERT_TRUE(intr.error);
  EXPECT_EQ(intr.error->Message(), "signal: interrupt");
}

TEST_F(ProcessPosix, StartFailureGivesTheSystemsReason) {
  const fs::path junk = bin_ / "junk";
  // The literal is split because 'E' is a hex digit and would be read as part of the \x7f escape.
  // The length is 1 + 11 = 12 bytes.
  testutil::WriteFile(junk, std::string("\x7f"
                                        "ELF garbage",
                                        12));
  fs::permissions(junk, fs::perms::owner_all);
  const RunOutcome r = RunWith(Context::Background(), {}, SIZE_MAX, "junk");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "fork/exec " + junk.string() + ": exec format error");
  // The file passes the lookup, being regular and executable, and fails only at exec. So the kind
  // is neither kNotFound nor kExitStatus.
  EXPECT_EQ(r.error->Kind(), ErrorKind::kGeneric);
}

TEST_F(ProcessPosix, StdoutAndStderrAreCapturedApart) {
  const RunOutcome r =
      RunTool({"--stdout", "out 1\n", "--stderr", "err 1\n", "--stdout", "out 2\n"});
  EXPECT_FALSE(r.error);
  // Order is kept within one stream; how the two streams interleave is not recorded.
  EXPECT_EQ(r.result.out, "out 1\nout 2\n");
  EXPECT_EQ(r.result.err, "err 1\n");
}

TEST_F(ProcessPosix, CaptureLimitKeepsThePrefix) {
  for (const size_t n :
       {size_t{0}, kCallerLimit - 1, kCallerLimit, kCallerLimit + 1, size_t{4} << 20}) {
    const std::string count = std::to_string(n);
    // The limit applies to each stream separately. At 4 MiB both exceed a pipe's usual capacity,
    // so both must be drained side by side and past the limit, or the tool would block on a write
    // and never exit normally.
    const RunOutcome r = RunTool({"--stdout-bytes", count, "--stderr-bytes", count}, kCallerLimit);
    EXPECT_FALSE(r.error) << n;
    const std::string want = Pattern(std::min(n, kCallerLimit));
    EXPECT_EQ(r.result.out.size(), want.size()) << n;
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 128 KiB.
    EXPECT_TRUE(r.result.out == want) << n;
    EXPECT_TRUE(r.result.err == want) << n;
  }
}

TEST_F(ProcessPosix, GigabyteOfOutputKeepsMemoryBounded) {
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
  // 256 * 1024 KiB is 256 MiB, a quarter of what the tool writes: ample room for noise, yet far
  // below keeping the whole output.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024);
}

TEST_F(ProcessPosix, DeadlineKillsTheToolAndKeepsItsOutput) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 500 * kMillisecond);
  ScopedCancel release(cancel);
  const auto start = MonoClock::now();
  const RunOutcome r =
      RunWith(ctx, {"--stdout", "partial", "--stderr", "warn", "--sleep-ms", "60000"});
  // Loose enough for a slow machine, yet well short of the tool's 60 second sleep, so passing
  // means the sleep was cut off.
  EXPECT_LT(MonoClock::now() - start, 20 * kSecond);
  EXPECT_EQ(r.result.out, "partial");
  EXPECT_EQ(r.result.err, "warn");
  ASSERT_TRUE(r.error);
  // The run's error tells only how the tool died. That the deadline was the cause has to be read
  // from the context, as below.
  EXPECT_EQ(r.error->Message(), "signal: killed");
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->Kind(), ErrorKind::kDeadlineExceeded);
}

TEST_F(ProcessPosix, DeadlineStopsAToolThatNeverStopsWriting) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300 * kMillisecond);
  ScopedCancel release(cancel);
  const RunOutcome r = RunWith(ctx, {"--write-forever"}, kCallerLimit);
  // The capture filled up long before the kill, and reaching the limit did not end the run by
  // itself.
  EXPECT_TRUE(r.result.out == Pattern(kCallerLimit));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Kind(), ErrorKind::kExitStatus);
  EXPECT_TRUE(ctx.Done());
}

TEST_F(ProcessPosix, CancelEndsTheRunAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ScopedCancel release(cancel);
  // Written by the canceller thread and read by the test thread, hence atomic.
  std::atomic<int64_t> cancelled_at{0};
  // Holds its own copy of cancel and refers to the other locals. Being declared after them, the
  // jthread is destroyed and joined before they go, even when an ASSERT returns early.
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Stored before the call, so the measured time includes the cancel itself.
    cancelled_at = MonoClock::now().time_since_epoch().count();
    cancel();
  });
  const RunOutcome r = RunWith(ctx, {"--stdout", "started", "--sleep-ms", "60000"});
  // Taken before the join, so that waiting for the thread does not count towards the run's time.
  const MonoTime returned = MonoClock::now();
  canceller.join();
  EXPECT_LT(returned - MonoTime(Duration(cancelled_at.load())), kSecond);
  EXPECT_EQ(r.result.out, "started");
  ASSERT_TRUE(r.error);
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->Kind(), ErrorKind::kCanceled);
}

TEST_F(ProcessPosix, EndedContextStartsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  const RunOutcome r = RunWith(ctx, {"--stdout", "ran"});
  EXPECT_EQ(r.result.out, "");
  ASSERT_TRUE(r.error);
  // With no child started there is no exit status, so the context's own kind comes back. A cancel
  // during a run shows up as a killed tool instead.
  EXPECT_EQ(r.error->Kind(), ErrorKind::kCanceled);
}

// Whether a process is gone: absent, or a zombie nobody has reaped yet.
bool Gone(long pid) {
  // An empty read is taken to mean that the process has no /proc entry any more.
  const std::string stat = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The program name stands in parentheses and may itself contain ')', so the last one counts; the
  // state letter is two places on. In "1234 (a) b) Z 1" that is index 10, and index 12 holds 'Z'.
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
}

// Whether the process has been reaped: not even a zombie is left of it.
bool Reaped(long pid) {
  return testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat").empty();
}

// Searches the whole output, since the marker need not come first. stol stops at the first
// character that is no digit, so "grandchild:1234\nparent done" gives 1234; without the marker the
// result is -1, which callers reject.
long GrandchildPid(const std::string& out) {
  const std::string marker = "grandchild:";
  const size_t at = out.find(marker);
  if (at == std::string::npos) return -1;
  return std::stol(out.substr(at + marker.size()));
}

TEST_F(ProcessPosix, GrandchildHoldingThePipesDoesNotHoldTheRun) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60 * kSecond);
  ScopedCancel release(cancel);
  const auto start = MonoClock::now();
  // The grandchild keeps the output pipes open for a minute, so waiting for end of file would take
  // that long. The run has to finish on the tool's own exit.
  const RunOutcome r =
      RunWith(ctx, {"--spawn-grandchild-sleep-ms", "60000", "--stdout", "parent done"});
  EXPECT_LT(MonoClock::now() - start, 20 * kSecond);
  EXPECT_FALSE(r.error) << r.error->Message();
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(r.result.out.ends_with("parent done")) << r.result.out;
  const long pid = GrandchildPid(r.result.out);
  ASSERT_GT(pid, 0) << r.result.out;
  // The grandchild was in the tool's process group and went with it.
  for (int i = 0; i < 100 && !Gone(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(Gone(pid));
}

TEST_F(ProcessPosix, DescendantThatLeftTheGroupEndsWithTheRun) {
  // A tool that starts a daemon of its own (a new session, no pipes of ours) and exits: the
  // daemon is out of reach of a group kill, and still must not outlive the run.
  for (const bool tool_waits : {false, true}) {
    SCOPED_TRACE(tool_waits ? "tool killed at the deadline" : "tool exits at once");
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1 * kSecond);
    ScopedCancel release(cancel);
    std::vector<std::string> args = {"--spawn-detached-sleep-ms", "60000"};
    if (tool_waits) args.insert(args.end(), {"--sleep-ms", "60000"});
    const RunOutcome r = RunWith(ctx, args);
    ASSERT_TRUE(r.result.out.starts_with("detached:")) << r.result.out;
    // "detached:" is 9 characters long, so the pid starts at index 9.
    const long pid = std::stol(r.result.out.substr(9));
    // Already when Run returns: ended and reaped.
    EXPECT_TRUE(Reaped(pid)) << pid;
  }
}

TEST_F(ProcessPosix, GrandchildAndToolBothStoppedAtTheDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 500 * kMillisecond);
  ScopedCancel release(cancel);
  const auto start = MonoClock::now();
  const RunOutcome r =
      RunWith(ctx, {"--spawn-grandchild-sleep-ms", "60000", "--sleep-ms", "60000"});
  EXPECT_LT(MonoClock::now() - start, 20 * kSecond);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "signal: killed");
  const long pid = GrandchildPid(r.result.out);
  ASSERT_GT(pid, 0) << r.result.out;
  for (int i = 0; i < 100 && !Gone(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(Gone(pid));
}

// Needs a complete, non-empty first line and gives -1 otherwise, so a pid cut off before its
// newline is not mistaken for a whole one.
long FirstLinePid(const std::string& out) {
  const size_t nl = out.find('\n');
  if (nl == std::string::npos || nl == 0) return -1;
  return std::stol(out.substr(0, nl));
}

// Tools that misbehave towards their caller. Each prints its pid first; each must end at the
// deadline (not before, not never), keep what it printed, and leave no zombie behind.
TEST_F(ProcessPosix, MisbehavingToolsEndAtTheDeadline) {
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
    // An exact match also proves that nothing after the sleep ran, such as the "woke" of the first
    // case.
    EXPECT_EQ(r.result.out, std::to_string(pid) + "\n");
    EXPECT_EQ(r.result.err, c.err);
    EXPECT_TRUE(Reaped(pid));
  }
}

// Closed output streams do not mean the tool has ended: its exit code still counts, and the
// run waits for it.
TEST_F(ProcessPosix, ClosedStreamsStillWaitForTheExit) {
  // The 0.3 second gap separates the closing of the streams from the exit. A run that ended at end
  // of file would miss the exit code 3.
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
TEST_F(ProcessPosix, CancelEndsAToolThatIgnoresTerm) {
  // Created by the script once its trap is set and its pid is printed. Cancelling before that
  // could kill a shell that does not ignore the signals yet.
  const fs::path ready = tmp_.path() / "ready";
  Script("stubborn",
         "trap '' TERM INT HUP QUIT\necho $$\n: > " + ready.string() + "\n/bin/sleep 60\n");
  auto [ctx, cancel] = WithCancel(Context::Background());
  ScopedCancel release(cancel);
  std::jthread canceller([&, cancel = cancel] {
    // Gives up after about 2000 * 5 ms = 10 s and cancels anyway, so the test cannot hang; the
    // later check that the file exists reports that case.
    for (int i = 0; i < 2000 && !fs::exists(ready); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  const auto start = MonoClock::now();
  const RunOutcome r = RunWith(ctx, {}, SIZE_MAX, "stubborn");
  EXPECT_LT(MonoClock::now() - start, 20 * kSecond);
  canceller.join();
  ASSERT_TRUE(fs::exists(ready));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "signal: killed");
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->Kind(), ErrorKind::kCanceled);
  const long pid = FirstLinePid(r.result.out);
  ASSERT_GT(pid, 0) << r.result.out;
  EXPECT_TRUE(Reaped(pid));
}

TEST_F(ProcessPosix, ArgumentsArriveIntact) {
  const std::vector<std::string> awkward = {
      "two words", "",        "say \"hi\"", "back\\slash",   "trailing\\", "*",
      "$HOME",     "a;b|c&d", "'single'",   "naïve ünïcode", "--exit",     "7"};
  // What follows this flag must come back as plain data, including "--exit" and "7", which are a
  // working option elsewhere.
  std::vector<std::string> args = {"--print-args"};
  args.insert(args.end(), awkward.begin(), awkward.end());
  const RunOutcome r = RunTool(args);
  EXPECT_FALSE(r.error);
  std::string want;
  // The angle brackets make an empty argument visible as "<>" and show where each argument begins
  // and ends.
  for (const std::string& a : awkward) want += "<" + a + ">\n";
  EXPECT_EQ(r.result.out, want);
}

TEST_F(ProcessPosix, StdinIsEmpty) {
  const RunOutcome r = RunTool({"--read-stdin"});
  EXPECT_FALSE(r.error);
  // The child meets end of file at once instead of reading the test process's own input.
  EXPECT_EQ(r.result.out, "stdin:0\n");
}

}  // namespace
}  // namespace vek::platform::process
