#include "internal/platform/json/writer.h"

#include <array>

namespace vek::platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that can be copied as they are: printable ASCII but " \ < > &.
constexpr std::array<bool, 256> MakeSafeTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  t[0x7F] = true;
  return t;
}
constexpr std::array<bool, 256> kSafe = MakeSafeTable();

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (kSafe[b]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    // Multi-byte sequence: validate inline.
    size_t need = 0;
    uint32_t r = 0;
    uint32_t min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1, r = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2, r = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3, r = b & 0x07, min = 0x10000;
    }
    bool ok = need > 0;
    if (ok) {
      for (size_t k = 1; k <= need; ++k) {
        if (i + k >= n || (p[i + k] & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        r = (r << 6) | (p[i + k] & 0x3F);
      }
    }
    if (ok && (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) ok = false;
    if (!ok) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += need + 1;
      start = i;
      continue;
    }
    i += need + 1;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void Writer::NewLine(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (indent_) NewLine(stack_.size());
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({true});
}

void Writer::EndObject() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) NewLine(stack_.size());
  out_.push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({false});
}

void Writer::EndArray() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) NewLine(stack_.size());
  out_.push_back(']');
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  after_key_ = true;
}

void Writer::String(std::string_view value) {
  BeforeValue();
  AppendQuoted(out_, value);
}

void Writer::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

}  // namespace vek::platform::json
