/*
 * Looks up request fields by name without regard to ASCII case and builds short plain-text
 * answers.
 */
#include "internal/ingest/http.h"

namespace vek::ingest {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded, 'A' (65) becoming 'a' (97); other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The first of several fields with this name wins; HeaderCount reveals duplicates.
std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const Field& f : fields) {
    if (EqualFold(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

size_t Request::HeaderCount(std::string_view name) const {
  size_t n = 0;
  for (const Field& f : fields) n += EqualFold(f.name, name) ? 1 : 0;
  return n;
}

Answer TextAnswer(int status, std::string text) {
  Answer a;
  a.status = status;
  a.body = std::move(text) + "\n";
  return a;
}

}  // namespace vek::ingest
