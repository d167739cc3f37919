#include "internal/ingest/common/site.h"

namespace vek::ingest {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const Field& f : fields) {
    if (EqualFold(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

RequestTarget SplitTarget(std::string_view target) {
  RequestTarget t;
  const size_t question = target.find('?');
  std::string_view rest = target.substr(0, question);
  if (question != std::string_view::npos) t.query = std::string(target.substr(question + 1));
  const size_t scheme_end = rest.find("://");
  const std::string_view scheme =
      scheme_end == std::string_view::npos ? std::string_view() : rest.substr(0, scheme_end);
  if (EqualFold(scheme, "http") || EqualFold(scheme, "https")) {
    t.absolute = true;
    rest.remove_prefix(scheme_end + 3);
    const size_t slash = rest.find('/');
    t.authority = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    // User information is dropped here too: it may be a password, and the path goes to the log.
    if (const size_t at = t.authority.rfind('@'); at != std::string::npos) {
      t.authority.erase(0, at + 1);
      t.valid = false;
    }
    if (t.authority.empty()) t.valid = false;
  }
  t.path = std::string(rest);
  return t;
}

Answer TextAnswer(int status, std::string text) {
  Answer a;
  a.status = status;
  a.body = std::move(text) + "\n";
  return a;
}

}  // namespace vek::ingest
