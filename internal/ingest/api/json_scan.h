// A fast check that text is one JSON document, picking up two top-level string members on the
// way. Built for uploads: a report is mostly a few long strings of command output, which
// this scans eight bytes at a time instead of building a tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vek::ingest {

struct JSONScan {
  bool valid = false;      // exactly one JSON value (RFC 8259) with only white space around it
  bool is_object = false;  // that value is an object
  // The decoded values of these top-level members when they are strings (the last one wins
  // when a name repeats, as with nlohmann/json).
  std::optional<std::string> schema_version;
  std::optional<std::string> diagnostic_id;
};

// Invalid UTF-8, a lone surrogate escape and a byte order mark make the text invalid: a stored
// body is later spliced as it is into the look-up answer, which must stay valid JSON.
JSONScan ScanJSON(std::string_view text);

}  // namespace vek::ingest
