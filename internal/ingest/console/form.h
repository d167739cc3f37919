// Fields of an application/x-www-form-urlencoded body or of a URL's query.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vek::ingest::console {

class Form {
 public:
  // "a=1&b=x+y%21": '+' is a space, %XX a byte. A malformed escape stays as it is; a value
  // that is not valid UTF-8 is dropped with its name.
  static Form Parse(std::string_view encoded);

  // The first value of a field, if any.
  std::optional<std::string_view> Get(std::string_view name) const;
  // The first value of a field with surrounding white space dropped, or "".
  std::string Trimmed(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The query of a request target (after '?'), or "".
std::string_view QueryOf(std::string_view target);

// Percent-encodes a value for a query or a form (everything but ASCII letters, digits and
// -._~).
std::string URLEncode(std::string_view value);

}  // namespace vek::ingest::console
