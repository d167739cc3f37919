// Standard streams and the program's arguments, as UTF-8 on every OS.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace vek::platform::console {

// Where text goes. Write writes all of text or fails.
class Output {
 public:
  virtual ~Output() = default;
  virtual MaybeError Write(std::string_view text) = 0;
};

// Collects what is written; for tests and for callers that build text first.
class StringOutput : public Output {
 public:
  MaybeError Write(std::string_view text) override {
    data_.append(text);
    return std::nullopt;
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// Standard output and standard error. On a Windows console the text reaches it as Unicode
// whatever the console's code page; redirected, the bytes are written as they are.
Output& Stdout();
Output& Stderr();

// The command line as UTF-8 texts, the program name first.
std::vector<std::string> Args(int argc, char** argv);

// A Windows command line split into its arguments by the C runtime's rules (the program name
// first, taken up to unquoted white space; then quotes group, backslashes escape only in front
// of a quote, "" inside quotes is a quote). On Windows the agent splits GetCommandLineW itself:
// the system's splitter lives in SHELL32, whose load (with USER32) would keep log-off and
// shut-down events from reaching the console handler.
std::vector<std::string> SplitCommandLine(std::string_view line);

// Whether standard input / standard output is a terminal (a console on Windows).
bool StdinIsTerminal();
bool StdoutIsTerminal();

}  // namespace vek::platform::console
