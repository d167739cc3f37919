// Errors as values: a message, an optional wrapped cause and a kind for inspection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vek::platform {

// The kinds the platform's own errors have. An application names kinds of its own from
// kFirstApplicationKind on (a kind is only compared, never listed).
enum class ErrorKind : int {
  kGeneric,
  kCanceled,          // the context was cancelled
  kDeadlineExceeded,  // the context's deadline passed
  kNotFound,          // an executable was not found on the search path
  kExitStatus,        // a child process ended with a non-zero exit code (Code())
  kFirstApplicationKind = 100,
};

class Error {
 public:
  // A plain error that wraps nothing.
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric, int64_t code = 0);

  // "prefix: cause", keeping the cause reachable.
  static Error Wrap(std::string_view prefix, Error cause);
  // A wrapping error whose whole text is given: the cause stays reachable but its text is
  // expected to be part of `message` already.
  static Error WrapText(std::string message, Error cause);

  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  int64_t Code() const { return code_; }
  const Error* Cause() const { return cause_.get(); }

 private:
  std::string message_;
  ErrorKind kind_;
  int64_t code_;
  std::shared_ptr<const Error> cause_;
};

// The first error of the chain (err itself included) of the given kind, or nullptr.
const Error* Find(const Error& err, ErrorKind kind);
inline bool Is(const Error& err, ErrorKind kind) { return Find(err, kind) != nullptr; }

// The innermost cause of the chain.
const Error& Root(const Error& err);

using MaybeError = std::optional<Error>;

// The C library's text for an errno value in the form of our messages: "broken pipe",
// "input/output error". Safe from any thread.
std::string ErrnoText(int errnum);

// A system's or library's message in the form of ours: the first letter in lower case, unless
// the first word is an abbreviation ("SSL", "I/O").
std::string LowerFirst(std::string text);

}  // namespace vek::platform
