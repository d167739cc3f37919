/*
 * Pins down the exact bytes the JSON writer produces. One test runs strings through AppendQuoted,
 * the other feeds a single call sequence to a compact and an indented Writer, so the two layouts
 * can differ only in whitespace.
 */
#include "internal/platform/json/writer.h"

#include <gtest/gtest.h>

namespace vek::platform::json {
namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

TEST(JSONWriter, EscapesHTMLSafelyAndReplacesInvalidBytes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"Кириллица", "\"Кириллица\""},
      {"\x7f", "\"\x7f\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.in;
}

void WriteSample(Writer& w) {
  w.BeginObject();
  w.Member("a", "x");
  w.Key("empty_obj");
  w.BeginObject();
  w.EndObject();
  // Empty containers must stay on one line even when indenting.
  w.Key("empty_arr");
  w.BeginArray();
  w.EndArray();
  w.Key("list");
  w.BeginArray();
  w.Int(-1);
  w.BeginObject();
  w.Key("n");
  w.Null();
  w.EndObject();
  w.EndArray();
  w.EndObject();
}

TEST(JSONWriter, CompactAndIndentedLayouts) {
  Writer compact;
  WriteSample(compact);
  EXPECT_EQ(compact.Result(), R"({"a":"x","empty_obj":{},"empty_arr":[],"list":[-1,{"n":null}]})");

  // Two spaces per open container: "n" sits inside three, hence six.
  Writer indented(true);
  WriteSample(indented);
  EXPECT_EQ(indented.Result(),
            "{\n"
            "  \"a\": \"x\",\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n"
            "  \"list\": [\n"
            "    -1,\n"
            "    {\n"
            "      \"n\": null\n"
            "    }\n"
            "  ]\n"
            "}");
}

}  // namespace
}  // namespace vek::platform::json
