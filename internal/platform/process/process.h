// Running a child program to completion: found on PATH only, no shell, stdout and stderr
// captured within a bound, and the whole process tree ended when the context ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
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

}  // namespace internal

}  // namespace vek::platform::process
