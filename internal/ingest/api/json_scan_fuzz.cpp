// libFuzzer harness for the upload's JSON check against nlohmann/json as the reference: the
// check reads strings sixteen bytes at a time where it can, and must judge every input as the
// reference does, and pick up the same top-level schema_version and diagnostic_id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/ingest/api/json_scan.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Where the two may rightly differ: nesting deeper than the check allows, and a byte order
  // mark, which nlohmann skips and the check refuses (it would end up inside a look-up answer).
  size_t opens = 0;
  for (char c : text) opens += (c == '[' || c == '{') ? 1 : 0;
  if (opens > 500 || text.starts_with("\xEF\xBB\xBF")) return 0;

  const vek::ingest::JSONScan got = vek::ingest::ScanJSON(text);
  // A NUL byte is never valid JSON (a control byte in a string, stray outside one), but
  // nlohmann takes it for the end of its input.
  if (text.find('\0') != std::string_view::npos) {
    Check(!got.valid);
    return 0;
  }
  nlohmann::json doc;
  bool valid = true;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Numbers beyond a double's range are valid JSON, which nlohmann refuses.
    if (std::string_view(e.what()).find("number overflow") != std::string_view::npos) return 0;
    valid = false;
  }
  Check(got.valid == valid);
  if (!valid) return 0;
  Check(got.is_object == doc.is_object());
  if (!doc.is_object()) return 0;
  for (auto [name, slot] : {std::pair{"schema_version", &got.schema_version},
                            std::pair{"diagnostic_id", &got.diagnostic_id}}) {
    auto it = doc.find(name);
    if (it != doc.end() && it->is_string()) {
      Check(slot->has_value() && **slot == it->get<std::string>());
    } else {
      Check(!slot->has_value());
    }
  }
  return 0;
}
