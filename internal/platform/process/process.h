// Running a child program to completion: found on PATH only, no shell, stdout and stderr
// captured within a bound, and the whole process tree ended when the context ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"

namespace vek::platform::process {

struct Options {
  // A file name such as "ping.exe", looked up in the PATH directories only.
  std::string command;
  // Each one reaches the program as one argument, exactly.
  std::vector<std::string> args;
  // At most this many bytes are kept per stream; the rest is read and dropped so the child
  // never blocks on a full pipe.
  size_t capture_limit = SIZE_MAX;
};

struct Result {
  std::string out;
  std::string err;
};

struct RunOutcome {
  Result result;
  MaybeError error;
};

// Runs the program until it exits, or until ctx ends, which kills its whole process tree.
// The output captured so far is returned in every case. Errors:
//   ErrorKind::kNotFound    `exec: "x": executable file not found in $PATH` (%PATH% on Windows)
//   ErrorKind::kExitStatus  "exit status N" with Code() = N (on Windows the exit code read as
//                           unsigned); killed by a signal: "signal: killed" etc. with Code() -1
//   otherwise               the start failure ("fork/exec /p: ...", "CreateProcessW: ...") or
//                           a stream's read error.
// When ctx ends the error is whatever the kill produced; ctx.Err() tells why it ended.
RunOutcome Run(const Context& ctx, const Options& opts);

// Ends every program Run has started and that still runs, with all it started, and makes
// later Runs fail at once with "context canceled". For the way out of the process: nothing a
// run started may outlive it. Safe from any thread.
void TerminateAll();

// The full path that Run would start for `file`, or a kNotFound error. Empty, "." and
// relative PATH entries and any entry that is the working directory are skipped, so a program
// dropped into the working directory is never picked up.
std::expected<std::string, Error> LookPath(std::string_view file);

// Pieces shared by the OS files; declared here so the tests can reach them.
namespace internal {

// Splits a PATH value at `sep`. With `quotes` (Windows), a '"' starts or ends a quoted part in
// which `sep` does not split, and the quote characters themselves are dropped.
std::vector<std::string> SplitPathList(std::string_view list, char sep, bool quotes);

// Appends as much of `chunk` as fits under `limit` bytes.
void AppendBounded(std::string& dst, std::string_view chunk, size_t limit);

// One argument quoted so that the Microsoft C runtime splits it back unchanged.
std::string QuoteWindowsArg(std::string_view arg);
// argv0 followed by each argument, quoted and separated by a space.
std::string WindowsCommandLine(std::string_view argv0, const std::vector<std::string>& args);

Error NotFoundError(std::string_view file, std::string_view path_var);
Error ExitStatusError(int64_t code);

// A started program as its OS gives it to Run, which drives it through these steps.
class Child {
 public:
  virtual ~Child() = default;

  enum class Pumped {
    kProgress,  // output was taken in, the program exited or the time passed
    kWoken,     // Wake was called
    kFailed,    // waiting itself failed (kept as the read error)
  };
  // Takes in what the output streams have, waiting until there is something, the program
  // exits, Wake is called or `until` passes.
  virtual Pumped Pump(MonoTime until) = 0;
  // Makes a Pump in progress (or the next one) return kWoken; safe from any thread.
  virtual void Wake() = 0;
  // Whether the program itself has ended (its status is kept for Finish); safe from any
  // thread until Finish.
  bool Exited() {
    if (!exited_.load()) exited_.store(HasExited());
    return exited_.load();
  }
  // Whether an output stream may still bring bytes.
  virtual bool StreamsOpen() = 0;
  // Ends the program and everything it started; safe from any thread until Finish.
  virtual void KillTree() = 0;
  // Takes in what the streams still hold without waiting for more, closes them, and waits
  // for the program's end: its exit status as an error (none for 0).
  virtual MaybeError Finish() = 0;

  Result result;
  MaybeError read_error;  // the first failure to read a stream

 protected:
  // Asks the OS whether the program has ended; Exited remembers a yes.
  virtual bool HasExited() = 0;
  bool exited() const { return exited_.load(); }

 private:
  std::atomic<bool> exited_{false};
};

// Starts the program at `path` with the options' arguments: no shell, standard input empty,
// the two output pipes read within the capture limit, the program in a group or job that
// takes everything it starts.
std::expected<std::unique_ptr<Child>, Error> Start(const std::string& path, const Options& opts);

// Ends what a program left behind outside its group, where the OS lets us find it (Linux:
// descendants that this process adopted as their subreaper).
void EndStrays();

}  // namespace internal

}  // namespace vek::platform::process
