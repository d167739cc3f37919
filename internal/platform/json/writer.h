// A JSON writer that produces one exact byte form: members in the order written, compact or
// indented by two spaces, HTML-safe escaping and \ufffd for every invalid UTF-8 byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vek::platform::json {

class Writer {
 public:
  // indent: each member and element on its own line, two spaces per level; empty objects and
  // arrays stay {} and [].
  explicit Writer(bool indent = false) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view value);
  void Int(int64_t value);
  void Bool(bool value);
  void Null();

  // Convenience for object members.
  void Member(std::string_view key, std::string_view value) {
    Key(key);
    String(value);
  }
  void MemberInt(std::string_view key, int64_t value) {
    Key(key);
    Int(value);
  }

  const std::string& Result() const { return out_; }
  std::string Take() { return std::move(out_); }
  void Reserve(size_t n) { out_.reserve(n); }

 private:
  void BeforeValue();
  void NewLine(size_t depth);

  struct Level {
    bool object;
    bool empty = true;
  };

  bool indent_;
  bool after_key_ = false;
  std::vector<Level> stack_;
  std::string out_;
};

// Appends s as a JSON string literal (with the quotes).
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace vek::platform::json
