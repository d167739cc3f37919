/*
 * Splits a command line in one pass over a shared index: the program name first, then each
 * argument. Backslashes are counted as a run, because the character after the run decides what
 * they mean.
 */
#include "internal/platform/console/console.h"

namespace vek::platform::console {

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  auto blank = [&](size_t at) { return line[at] == ' ' || line[at] == '\t'; };
  // The program name: quotes group, nothing escapes.
  std::string program;
  bool quoted = false;
  for (; i < line.size() && (quoted || !blank(i)); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else {
      program.push_back(line[i]);
    }
  }
  // Pushed even when empty, so the result has at least one element.
  args.push_back(std::move(program));
  for (;;) {
    while (i < line.size() && blank(i)) ++i;
    if (i >= line.size()) return args;
    std::string arg;
    quoted = false;
    while (i < line.size() && (quoted || !blank(i))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        // Before a quote, each pair of backslashes yields one and an odd one makes the quote
        // literal: \\\" gives \".
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg.push_back('"');
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          // Skips the first quote of the pair; quoting stays on.
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || !blank(i))) arg.push_back(line[i++]);
      }
    }
    args.push_back(std::move(arg));
  }
}

}  // namespace vek::platform::console
