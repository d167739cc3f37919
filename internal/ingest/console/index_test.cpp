#include "internal/ingest/console/index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/ingest/api/report_reader.h"

namespace vek::ingest::console {
namespace {

TEST(WithoutCommandOutput, EmptiesOnlyTheOutputMembers) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"stdout":"Ответ от 10.0.0.1","stderr" : "x","exit_code":0})",
       R"({"stdout":"","stderr" : "","exit_code":0})"},
      // Escaped quotes and backslashes inside the output end where the string ends.
      {R"({"stdout":"a\"b\\","id":"ping"})", R"({"stdout":"","id":"ping"})"},
      {R"({"stdout":"\\\"\\","stderr":null})", R"({"stdout":"","stderr":null})"},
      {"{\"stdout\"\n:\t\"x\"}", "{\"stdout\"\n:\t\"\"}"},
      // The same words as values, in arrays, or spelled with an escape stay.
      {R"({"title":"stdout","args":["stdout","x"],"id":"stderr"})",
       R"({"title":"stdout","args":["stdout","x"],"id":"stderr"})"},
      {R"({"std\u006fut":"kept"})", R"({"std\u006fut":"kept"})"},
      {R"({"title":"stdout", "a":"kept"})", R"({"title":"stdout", "a":"kept"})"},
      // Whatever does not end as JSON is left as it is from there.
      {R"({"stdout":"never ends)", R"({"stdout":"never ends)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutCommandOutput(c.in), c.want) << c.in;
}

// Each report of the corpus gives the same index row as from its whole parse.
TEST(WithoutCommandOutput, TheIndexRowIsTheWholeParsesRow) {
  int reports = 0;
  size_t whole_bytes = 0, index_bytes = 0;
  for (const auto& file :
       std::filesystem::directory_iterator(std::string(VEK_SOURCE_DIR) + "/tests/corpus/reports")) {
    const std::string name = file.path().filename().string();
    if (!name.ends_with(".json") || name.ends_with(".findings.json")) continue;
    std::ifstream in(file.path(), std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    auto whole = ParseReport(body.str());
    ASSERT_TRUE(whole) << name << ": " << whole.error().Message();
    const platform::Time at{1762153509, 0};
    const IndexEntry want = EntryOf(7, at, *whole);
    const IndexEntry got = EntryOf(7, "unused", at, body.str());
    EXPECT_TRUE(got.readable) << name;
    EXPECT_EQ(got.diagnostic_id, want.diagnostic_id) << name;
    EXPECT_EQ(got.computer, want.computer) << name;
    EXPECT_EQ(got.user, want.user) << name;
    EXPECT_EQ(got.platform, want.platform) << name;
    EXPECT_EQ(got.findings, want.findings) << name;
    whole_bytes += body.str().size();
    index_bytes += WithoutCommandOutput(body.str()).size();
    ++reports;
  }
  EXPECT_GE(reports, 10);
  EXPECT_LT(index_bytes, whole_bytes);  // some reports have outputs
}

}  // namespace
}  // namespace vek::ingest::console
