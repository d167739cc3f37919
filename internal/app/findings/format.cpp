/*
 * Renders the same findings twice, in the order given: as a JSON array streamed into the caller's
 * writer, and as a text block returned as a string. Neither form keeps state between calls.
 */
#include "internal/app/findings/findings.h"
#include "internal/platform/text/utf8.h"

namespace vek::findings {

void WriteFindings(platform::json::Writer& w, std::span<const Finding> findings) {
  // Writes a bare value, so inside an object the caller must write the key first. No findings give
  // an empty array.
  w.BeginArray();
  for (const Finding& f : findings) {
    w.BeginObject();
    w.Member("id", f.id);
    w.Member("severity", SeverityName(f.severity));
    w.Member("title", f.title);
    w.Key("evidence");
    w.BeginArray();
    for (const auto& line : f.evidence) w.String(line);
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
}

std::string FormatFindings(std::span<const Finding> findings) {
  // The severity in a column of its own, so that the ids and titles line up below each other.
  constexpr std::string_view kIndent = "          ";
  std::string out = "Находки\n-------\n";
  if (findings.empty()) out += "нет находок\n";
  for (const Finding& f : findings) {
    std::string label = "[" + std::string(SeverityName(f.severity)) + "]";
    // Pads or cuts to exactly ten bytes: a four-letter name makes six with its brackets and gets
    // four spaces.
    label.resize(kIndent.size(), ' ');
    out += label;
    out += f.id;
    out += '\n';
    out += kIndent;
    out += f.title;
    out += '\n';
    for (const auto& line : f.evidence) {
      out += kIndent;
      out += "- ";
      out += platform::text::Neutralize(line);
      out += '\n';
    }
  }
  out += '\n';
  return out;
}

}  // namespace vek::findings
