/*
 * Checks the escaper, the writer and the form reader against literal expected results. Writer
 * output is compared whole, so a change of attribute order, spacing or entity spelling fails a
 * test even where a browser would show the same page. Tables of input and output drive the
 * escaping and wrapping tests, while the form test packs its edge cases into one query.
 */
#include "internal/ingest/console/html.h"

#include <gtest/gtest.h>

#include "internal/ingest/console/form.h"

namespace vek::ingest::console {
namespace {

TEST(Escape, MakesAnyTextInertInTextAndAttributes) {
  // The nul case gives its length, 3 + 1 + 4 + 1 + 3 + 1 = 13, since a view made from the literal
  // alone would stop at the nul. The literal is split after \x07 because d and e are hex digits
  // and would be read into the escape.
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"plain текст", "plain текст"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\"><img src=x onerror=alert(1)>", "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"},
      {"a'b&c", "a&#39;b&amp;c"},
      {"&amp;", "&amp;amp;"},
      {"line1\r\nline2\ttab", "line1\nline2\ttab"},
      {std::string_view("nul\0bell\x07"
                        "del\x7f",
                        13),
       "nul\xEF\xBF\xBD"
       "bell\xEF\xBF\xBD"
       "del\xEF\xBF\xBD"},
      {"bad \xff\xfe utf8", "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8"},
      {"c1 \xC2\x85 nel", "c1 \xEF\xBF\xBD nel"},
      {"\xE2\x80\xAE"
       "rtl",
       "\xE2\x80\xAE"
       "rtl"},  // shown, not markup
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.out) << c.in;
}

TEST(HtmlWriter, EscapesEveryTextAndAttributeValue) {
  HtmlWriter w;
  // Unescaped, the quote that starts this value would end title and make onmouseover an attribute
  // of its own.
  w.Open("p", {{"title", "\" onmouseover=\"x"}, {"class", "a<b"}});
  w.Text("<b>");
  w.Element("a", "</a><script>", {{"href", "/support/reports/1"}});
  w.Void("input", {{"value", "'quoted'"}});
  w.Close("p");
  EXPECT_EQ(w.str(),
            "<!DOCTYPE html>\n<p title=\"&quot; onmouseover=&quot;x\" class=\"a&lt;b\">&lt;b&gt;"
            "<a href=\"/support/reports/1\">&lt;/a&gt;&lt;script&gt;</a>"
            "<input value=\"&#39;quoted&#39;\"></p>");
}

TEST(HtmlWriter, BreakableTextWrapsOnlyAfterSeparators) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"VEK-20251103-0A000001", "VEK-<wbr>20251103-<wbr>0A000001"},
      {"https://app.vekcrm.example/", "https://<wbr>app.<wbr>vekcrm.<wbr>example/"},
      {"windows/amd64", "windows/<wbr>amd64"},
      {"CORP\\ivanov", "CORP\\<wbr>ivanov"},
      {"up|broadcast|running", "up|<wbr>broadcast|<wbr>running"},
      {"fe80::1/64", "fe80::<wbr>1/<wbr>64"},
      {"a_b@c", "a_<wbr>b@<wbr>c"},
      {"компьютер", "компьютер"},
      {"", ""},
      {"-x-", "-<wbr>x-"},
      // Escaped as any text: a separator never makes markup pass.
      {"<b>/<i>", "&lt;b&gt;/<wbr>&lt;i&gt;"},
      {"\xff/\xfe", "\xEF\xBF\xBD/<wbr>\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // Each case needs a new writer, since out_ keeps what was written before.
    HtmlWriter w;
    w.TextBreakable(c.in);
    EXPECT_EQ(w.str(), "<!DOCTYPE html>\n" + std::string(c.out)) << c.in;
  }
  HtmlWriter w;
  w.ElementBreakable("td", "a.b", {{"class", "mono"}});
  EXPECT_EQ(w.str(), "<!DOCTYPE html>\n<td class=\"mono\">a.<wbr>b</td>");
}

TEST(Form, DecodesFieldsAndDropsWhatIsNotText) {
  const Form f = Form::Parse("a=1&b=x+y%21&c=%D0%91%D0%A3%D0%A5&d=%ZZ&e&=v&f=%FF&a=2&g=%2");
  EXPECT_EQ(f.Get("a"), "1");
  EXPECT_EQ(f.Get("b"), "x y!");
  EXPECT_EQ(f.Get("c"), "БУХ");
  EXPECT_EQ(f.Get("d"), "%ZZ");
  // A field without '=' is present and empty, while h below is absent.
  EXPECT_EQ(f.Get("e"), "");
  EXPECT_EQ(f.Get(""), "v");
  EXPECT_FALSE(f.Get("f"));  // not UTF-8
  EXPECT_EQ(f.Get("g"), "%2");
  EXPECT_FALSE(f.Get("h"));
  // Each '+' is a space before trimming, so only the inner one is left. Trimmed returns a string
  // of its own, so the Form can be a temporary.
  EXPECT_EQ(Form::Parse("code=+VEK+1+").Trimmed("code"), "VEK 1");
  EXPECT_EQ(QueryOf("/support/?finding=x&hours=24"), "finding=x&hours=24");
  EXPECT_EQ(QueryOf("/support/"), "");
  EXPECT_EQ(URLEncode("dns-failure"), "dns-failure");
  EXPECT_EQ(URLEncode("a b&c=д"), "a%20b%26c%3D%D0%B4");
}

}  // namespace
}  // namespace vek::ingest::console
