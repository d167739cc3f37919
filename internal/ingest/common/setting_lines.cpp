#include "internal/ingest/common/setting_lines.h"

#include "internal/platform/text/utf8.h"

namespace vek::ingest {

std::vector<SettingLine> SettingLines(std::string_view text) {
  std::vector<SettingLine> out;
  for (size_t number = 1; !text.empty(); ++number) {
    const size_t nl = text.find('\n');
    const std::string_view line = platform::text::TrimSpace(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t end = 0;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    out.push_back({number, line.substr(0, end), platform::text::TrimSpace(line.substr(end)),
                   end == line.size()});
  }
  return out;
}

}  // namespace vek::ingest
