/*
 * Checks the command-line splitter in two ways: against a table of lines with their expected
 * arguments, and by a round trip through the process runner's quoting. Both run on any platform,
 * since the splitter works on plain text.
 */
#include "internal/platform/console/console.h"

#include <gtest/gtest.h>

#include "internal/platform/process/process.h"

namespace vek::platform::console {
namespace {

TEST(SplitCommandLine, FollowsTheRuntimeRules) {
  using Args = std::vector<std::string>;
  // Raw strings show the backslashes as the splitter gets them. In the case a\\\"b, three
  // backslashes before a quote become one backslash and a literal quote.
  struct Case {
    std::string line;
    Args want;
  } cases[] = {
      {"", {""}},
      {"vek-diagnostics.exe", {"vek-diagnostics.exe"}},
      {R"("C:\Program Files\VEK\vek.exe" -json)", {R"(C:\Program Files\VEK\vek.exe)", "-json"}},
      // The program name takes no escapes: a backslash before its closing quote stays.
      {R"("C:\dir\" -x)", {R"(C:\dir\)", "-x"}},
      {"a  \t b\tc ", {"a", "b", "c"}},
      {R"(p "a b" c)", {"p", "a b", "c"}},
      {R"(p a"b c"d)", {"p", "ab cd"}},
      {R"(p "")", {"p", ""}},
      {R"(p \\server\share)", {"p", R"(\\server\share)"}},
      {R"(p a\"b)", {"p", R"(a"b)"}},
      {R"(p a\\"b c")", {"p", R"(a\b c)"}},
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},
      {R"(p "a""b")", {"p", R"(a"b)"}},
      {R"(p "trailing\\")", {"p", R"(trailing\)"}},
      {"p -targets=сервер.пример,b", {"p", "-targets=сервер.пример,b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.want) << c.line;
}

TEST(SplitCommandLine, UndoesTheRunnersQuoting) {
  // Holds what quoting must protect: an empty argument, blanks, quotes, and backslashes at the end
  // or in front of a quote.
  const std::vector<std::string> args = {"",        "plain",      "two words", "tab\there",
                                         "q\"uote", "end\\",      "\\\\unc",   "a\\\\\"b",
                                         "\"",      "Привет мир", "-x=\"y z\""};
  const auto split = SplitCommandLine(process::internal::WindowsCommandLine("prog.exe", args));
  // Stops here on a wrong count, since the loop below indexes split by the positions in args.
  ASSERT_EQ(split.size(), args.size() + 1);
  EXPECT_EQ(split[0], "prog.exe");
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(split[i + 1], args[i]) << args[i];
}

}  // namespace
}  // namespace vek::platform::console
