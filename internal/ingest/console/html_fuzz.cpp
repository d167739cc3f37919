// Any text through the console's escaper and form reader: the escaped form holds no byte that
// HTML gives a meaning (so no text can open a tag, end an attribute or start a reference other
// than the ones written for it) and is valid UTF-8; the form reader takes anything.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/ingest/console/form.h"
#include "internal/ingest/console/html.h"
#include "internal/platform/text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string escaped = vek::ingest::console::Escape(text);
  for (size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c == '<' || c == '>' || c == '"' || c == '\'' || c == '\r' || c == '\0') std::abort();
    if (c == '&') {
      const std::string_view rest = std::string_view(escaped).substr(i);
      if (!rest.starts_with("&amp;") && !rest.starts_with("&lt;") && !rest.starts_with("&gt;") &&
          !rest.starts_with("&quot;") && !rest.starts_with("&#39;")) {
        std::abort();
      }
    }
  }
  if (!vek::platform::text::ValidUTF8(escaped)) std::abort();
  const auto form = vek::ingest::console::Form::Parse(text);
  for (const auto& [name, value] : form.fields()) {
    if (!vek::platform::text::ValidUTF8(name) || !vek::platform::text::ValidUTF8(value)) {
      std::abort();
    }
  }
  return 0;
}
