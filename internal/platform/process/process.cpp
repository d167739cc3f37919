#include "internal/platform/process/process.h"

#include <fmt/format.h>

namespace vek::platform::process::internal {

std::vector<std::string> SplitPathList(std::string_view list, char sep, bool quotes) {
  std::vector<std::string> parts;
  if (list.empty()) return parts;
  std::string current;
  bool quoted = false;
  for (const char c : list) {
    if (quotes && c == '"') {
      quoted = !quoted;
    } else if (c == sep && !quoted) {
      parts.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  parts.push_back(std::move(current));
  return parts;
}

void AppendBounded(std::string& dst, std::string_view chunk, size_t limit) {
  if (dst.size() >= limit) return;
  dst.append(chunk.substr(0, limit - dst.size()));
}

std::string QuoteWindowsArg(std::string_view arg) {
  // Quoting is needed only where the runtime would otherwise split or unescape; backslashes
  // mean something only in front of a quote, so elsewhere they stay as they are.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out;
  out.reserve(arg.size() + 2);
  out.push_back('"');
  size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      out.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out.push_back(c);
  }
  // Trailing backslashes sit in front of the closing quote.
  out.append(backslashes, '\\');
  out.push_back('"');
  return out;
}

std::string WindowsCommandLine(std::string_view argv0, const std::vector<std::string>& args) {
  std::string line = QuoteWindowsArg(argv0);
  for (const std::string& arg : args) {
    line.push_back(' ');
    line.append(QuoteWindowsArg(arg));
  }
  return line;
}

Error NotFoundError(std::string_view file, std::string_view path_var) {
  return Error(fmt::format("exec: \"{}\": executable file not found in {}", file, path_var),
               ErrorKind::kNotFound);
}

Error ExitStatusError(int64_t code) {
  return Error(fmt::format("exit status {}", code), ErrorKind::kExitStatus, code);
}

}  // namespace vek::platform::process::internal
