// libFuzzer harness for the JSON writer: a document built from any bytes comes out, compact and
// indented, as JSON that parses back to the values written, members in the order written and
// every string as the UTF-8 helpers read it (one U+FFFD for each invalid byte). The indented
// form differs from the compact one only by white space between tokens, two spaces per level,
// and neither form carries a raw < > & or line separator.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/platform/json/writer.h"
#include "internal/platform/text/utf8.h"

namespace {

using nlohmann::ordered_json;
using vek::platform::json::Writer;
namespace text = vek::platform::text;

constexpr int kMaxDepth = 24;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The string as the UTF-8 helpers read it.
std::string Sanitised(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const text::DecodedRune d = text::DecodeRune(s, i);
    text::AppendRune(out, d.rune);
    i += d.size;
  }
  return out;
}

// Every call goes to both writers, so the two forms hold the same document.
struct Writers {
  Writer compact{false};
  Writer indented{true};
};

void WriteValue(FuzzedDataProvider& in, Writers& w, ordered_json& model, int depth) {
  switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:
    case 1: {
      const std::string s = in.ConsumeRandomLengthString(80);
      w.compact.String(s);
      w.indented.String(s);
      model = Sanitised(s);
      return;
    }
    case 2: {
      const auto v = in.ConsumeIntegral<int64_t>();
      w.compact.Int(v);
      w.indented.Int(v);
      model = v;
      return;
    }
    case 3: {
      const bool v = in.ConsumeBool();
      w.compact.Bool(v);
      w.indented.Bool(v);
      model = v;
      return;
    }
    case 4:
      w.compact.Null();
      w.indented.Null();
      model = nullptr;
      return;
    case 5: {
      w.compact.BeginObject();
      w.indented.BeginObject();
      model = ordered_json::object();
      const int n = depth < kMaxDepth ? in.ConsumeIntegralInRange<int>(0, 6) : 0;
      for (int i = 0; i < n; ++i) {
        const std::string key = in.ConsumeRandomLengthString(24);
        w.compact.Key(key);
        w.indented.Key(key);
        ordered_json value;
        WriteValue(in, w, value, depth + 1);
        // A repeated key keeps its first place and takes the last value, as the parser does.
        model[Sanitised(key)] = std::move(value);
      }
      w.compact.EndObject();
      w.indented.EndObject();
      return;
    }
    default: {
      w.compact.BeginArray();
      w.indented.BeginArray();
      model = ordered_json::array();
      const int n = depth < kMaxDepth ? in.ConsumeIntegralInRange<int>(0, 6) : 0;
      for (int i = 0; i < n; ++i) {
        ordered_json value;
        WriteValue(in, w, value, depth + 1);
        model.push_back(std::move(value));
      }
      w.compact.EndArray();
      w.indented.EndArray();
      return;
    }
  }
}

// The text with the white space between tokens removed; checks on the way that every line
// break is followed by two spaces per open level (one level less before a closing bracket).
std::string StripLayout(std::string_view s, bool check_indent) {
  std::string out;
  bool in_string = false;
  size_t depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        Check(i + 1 < s.size());
        out.push_back(s[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        Check(depth > 0);
        --depth;
        break;
      case '\n': {
        if (!check_indent) break;
        size_t spaces = 0;
        while (i + 1 + spaces < s.size() && s[i + 1 + spaces] == ' ') ++spaces;
        Check(i + 1 + spaces < s.size());
        const char next = s[i + 1 + spaces];
        const size_t level = (next == '}' || next == ']') ? depth - 1 : depth;
        Check(spaces == 2 * level);
        break;
      }
      default:
        break;
    }
    if (c != ' ' && c != '\n') out.push_back(c);
  }
  Check(!in_string && depth == 0);
  return out;
}

void CheckBytes(std::string_view out) {
  Check(text::ValidUTF8(out));
  Check(out.find_first_of("<>&") == std::string_view::npos);
  Check(out.find("\xE2\x80\xA8") == std::string_view::npos);
  Check(out.find("\xE2\x80\xA9") == std::string_view::npos);
  for (const char c : out) {
    Check(static_cast<unsigned char>(c) >= 0x20 || c == '\n');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Writers w;
  ordered_json model;
  WriteValue(in, w, model, 0);
  const std::string& compact = w.compact.Result();
  const std::string& indented = w.indented.Result();

  for (const std::string* out : {&compact, &indented}) {
    CheckBytes(*out);
    const ordered_json parsed = ordered_json::parse(*out, nullptr, /*allow_exceptions=*/false);
    Check(!parsed.is_discarded());
    Check(parsed == model);
  }
  Check(compact.find('\n') == std::string::npos);
  Check(StripLayout(compact, false) == compact);
  Check(StripLayout(indented, true) == compact);
  return 0;
}
