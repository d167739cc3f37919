/*
 * Builds HTML in one string, with texts and attribute values passed through AppendEscaped on their
 * way in. Tag and attribute names go in as they are, since Name admits only letters, digits and
 * dashes. The writer keeps no stack of open tags, so a caller of Open must also call Close, in the
 * right order; Element and ElementBreakable close their own.
 */
#include "internal/ingest/console/html.h"

#include <array>

#include "internal/platform/text/utf8.h"

namespace vek::ingest::console {

namespace {

// Bytes written as they are: printable ASCII but for the five that HTML gives a meaning.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7f; ++c) plain[static_cast<size_t>(c)] = true;
  for (char c : {'&', '<', '>', '"', '\''}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Runs of plain bytes go in whole: command outputs are mostly that.
    size_t run = i;
    while (run < text.size() && kPlain[static_cast<unsigned char>(text[run])]) ++run;
    // The run may be empty, as when two special bytes stand side by side.
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&#39;";
          break;
        case '\t':
        case '\n':
          out.push_back(static_cast<char>(c));
          break;
        case '\r':
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\xEF\xBF\xBD";
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Here the byte is 0x80 or above. The bytes C2 85 decode to 0x85 and give one U+FFFD, and i
    // moves past both. The size has to be at least one for bad bytes too, or the loop would never
    // end.
    const auto d = platform::text::DecodeRune(text, i);
    // C1 controls as U+FFFD too; the rest of valid UTF-8 goes as it is.
    if (d.rune == platform::text::kRuneError || (d.rune >= 0x80 && d.rune < 0xA0)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, d.size));
    }
    i += d.size;
  }
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

HtmlWriter::HtmlWriter() : out_("<!DOCTYPE html>\n") {}

// Each attribute brings its own leading space, so an empty list adds nothing to the tag. Values
// stand in double quotes, and a quote inside one is escaped, so it cannot end the attribute.
void HtmlWriter::Attrs(std::initializer_list<Attr> attrs) {
  for (const Attr& a : attrs) {
    out_.push_back(' ');
    out_ += a.name.text();
    out_ += "=\"";
    AppendEscaped(out_, a.value);
    out_.push_back('"');
  }
}

void HtmlWriter::Open(Name tag, std::initializer_list<Attr> attrs) {
  out_.push_back('<');
  out_ += tag.text();
  Attrs(attrs);
  out_.push_back('>');
}

void HtmlWriter::Close(Name tag) {
  out_ += "</";
  out_ += tag.text();
  out_.push_back('>');
}

void HtmlWriter::Void(Name tag, std::initializer_list<Attr> attrs) { Open(tag, attrs); }

void HtmlWriter::Element(Name tag, std::string_view text, std::initializer_list<Attr> attrs) {
  Open(tag, attrs);
  AppendEscaped(out_, text);
  Close(tag);
}

void HtmlWriter::Text(std::string_view text) { AppendEscaped(out_, text); }

namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '.' || c == '-' || c == ':' || c == '\\' || c == '|' || c == '_' ||
         c == '@';
}

}  // namespace

void HtmlWriter::TextBreakable(std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!IsSeparator(text[i])) continue;
    if (i + 1 == text.size() || IsSeparator(text[i + 1])) continue;
    // The cut falls after an ASCII byte, so it never splits a UTF-8 character between two calls.
    AppendEscaped(out_, text.substr(start, i + 1 - start));
    out_ += "<wbr>";
    start = i + 1;
  }
  AppendEscaped(out_, text.substr(start));
}

void HtmlWriter::ElementBreakable(Name tag, std::string_view text,
                                  std::initializer_list<Attr> attrs) {
  Open(tag, attrs);
  TextBreakable(text);
  Close(tag);
}

void HtmlWriter::Number(int64_t n) { out_ += std::to_string(n); }

}  // namespace vek::ingest::console
