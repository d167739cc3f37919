// The one way the console writes HTML. Tag and attribute names can only be string literals
// of this program (a consteval constructor), and every text and attribute value goes through
// the escaper: report text cannot become markup, whatever it holds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vek::ingest::console {

// A name written into markup as it is: only a literal of the program can make one.
class Name {
 public:
  consteval Name(const char* literal) : text_(literal) {  // NOLINT: implicit on purpose
    for (const char* p = literal; *p != '\0'; ++p) {
      const char c = *p;
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) throw "a tag or attribute name is letters, digits and dashes";
    }
  }
  std::string_view text() const { return text_; }

 private:
  const char* text_;
};

struct Attr {
  Name name;
  std::string_view value;
};

// Text made safe for HTML text and attribute values: & < > " ' as references, invalid UTF-8
// and control characters other than tab and line feed as U+FFFD (a carriage return is
// dropped: Windows outputs end their lines with CR LF).
void AppendEscaped(std::string& out, std::string_view text);
std::string Escape(std::string_view text);

class HtmlWriter {
 public:
  // "<!DOCTYPE html>" and the document's opening is the caller's first Open("html", ...).
  HtmlWriter();

  void Open(Name tag, std::initializer_list<Attr> attrs = {});
  void Close(Name tag);
  // An HTML void element (<input>, <meta>, <br>); never in SVG, where it would stay open.
  void Void(Name tag, std::initializer_list<Attr> attrs = {});
  // Open, text, close.
  void Element(Name tag, std::string_view text, std::initializer_list<Attr> attrs = {});
  void Text(std::string_view text);
  // Text that may wrap only after its separators (/ . - : \\ | _ and @): a code, a URL, an
  // address, a path or a list of flags. A <wbr> follows the last separator of each run, so
  // "https://" breaks after its "//" and never inside a word.
  void TextBreakable(std::string_view text);
  // Open, breakable text, close.
  void ElementBreakable(Name tag, std::string_view text, std::initializer_list<Attr> attrs = {});
  void Number(int64_t n);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  void Reserve(size_t n) { out_.reserve(n); }

 private:
  void Attrs(std::initializer_list<Attr> attrs);
  std::string out_;
};

}  // namespace vek::ingest::console
