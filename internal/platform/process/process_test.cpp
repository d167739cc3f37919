#include "internal/platform/process/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vek::platform::process::internal {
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
}  // namespace vek::platform::process::internal
