#include "internal/ingest/common/report_code.h"

namespace vek::ingest {
namespace {

bool AllOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpperHex(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F'); }

}  // namespace

bool ValidDiagnosticID(std::string_view id) {
  if (id.size() != 21 && id.size() != 19) return false;
  if (!id.starts_with("VEK-") || id[12] != '-') return false;
  const std::string_view date = id.substr(4, 8), tail = id.substr(13);
  return AllOf(date, IsDigit) &&
         (tail.size() == 8 ? AllOf(tail, IsUpperHex) : AllOf(tail, IsDigit));
}

std::string CodeKey(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  if (!out.empty() && !out.starts_with("VEK")) out.insert(0, "VEK");
  return out;
}

}  // namespace vek::ingest
