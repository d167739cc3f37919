#include "internal/ingest/common/setting_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace vek::ingest {
namespace {

// Each line as "number:name=value" ("number:name" for a name alone).
std::string Shown(std::string_view text) {
  std::string out;
  for (const SettingLine& l : SettingLines(text)) {
    out += std::to_string(l.number) + ":" + std::string(l.name);
    if (!l.bare) out += "=" + std::string(l.value);
    out += ";";
  }
  return out;
}

TEST(SettingLines, NamesValuesAndTheLinesLeftOut) {
  const struct {
    std::string_view text, shown;
  } cases[] = {
      {"", ""},
      {"\n\n   \n\t\n", ""},
      {"# a comment\n   # indented\nlisten :443", "3:listen=:443;"},
      {"a 1\r\nb\t\t2  \r\n", "1:a=1;2:b=2;"},
      {"db /srv/my reports/r.db # kept\n", "1:db=/srv/my reports/r.db # kept;"},
      {"insecure-plain-http\n  bench-static   \n", "1:insecure-plain-http;2:bench-static;"},
      {"x#y z\n#x y\n", "1:x#y=z;"},
      {"no-newline-at-the-end value", "1:no-newline-at-the-end=value;"},
  };
  for (const auto& c : cases) EXPECT_EQ(Shown(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace vek::ingest
