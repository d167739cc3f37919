/*
 * Reads form bodies and queries into name and value pairs, and encodes single values for the way
 * back. Parse cuts at '&' and then at the first '=' before it decodes, so an encoded %26 or %3D
 * lands inside a name or value and never splits one. Fields keep their input order and their
 * duplicates, and Get scans them from the front.
 */
#include "internal/ingest/console/form.h"

#include "internal/platform/text/utf8.h"

namespace vek::ingest::console {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      // %21 gives 2 * 16 + 1 = 33, which is '!'.
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

Form Form::Parse(std::string_view encoded) {
  Form form;
  while (!encoded.empty()) {
    const size_t amp = encoded.find('&');
    const std::string_view pair = encoded.substr(0, amp);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      // Without '=' eq is npos and the whole pair is the name: "e" is a field with an empty value.
      std::string name = Decode(pair.substr(0, eq));
      std::string value =
          eq == std::string_view::npos ? std::string() : Decode(pair.substr(eq + 1));
      if (platform::text::ValidUTF8(name) && platform::text::ValidUTF8(value)) {
        form.fields_.emplace_back(std::move(name), std::move(value));
      }
    }
    if (amp == std::string_view::npos) break;
    encoded.remove_prefix(amp + 1);
  }
  return form;
}

// The view points into fields_, so it must not outlive the Form.
std::optional<std::string_view> Form::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::string Form::Trimmed(std::string_view name) const {
  auto v = Get(name);
  return v ? std::string(platform::text::TrimSpace(*v)) : std::string();
}

std::string_view QueryOf(std::string_view target) {
  const size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::string URLEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up: 0xD0 becomes %D0.
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace vek::ingest::console
