#include "internal/ingest/transport/request_log.h"

#include <utility>

#include "internal/platform/json/writer.h"
#include "internal/platform/text/timefmt.h"
#include "internal/platform/text/utf8.h"

namespace vek::ingest {

namespace {

// Client text made safe for a line of the text log. U+2028 and U+2029 are line breaks to
// many editors and log viewers, so they are escaped beside the control characters.
std::string LogText(std::string_view s) {
  std::string out = platform::text::Neutralize(s);
  for (auto [raw, escaped] : {std::pair{"\u2028", "\\u2028"}, std::pair{"\u2029", "\\u2029"}}) {
    for (size_t at = out.find(raw); at != std::string::npos; at = out.find(raw, at)) {
      out.replace(at, 3, escaped);
    }
  }
  return out;
}

// A field of a text line: escaped, and a space inside it escaped too, so the fields stay
// where a reader splits them.
std::string TextField(std::string_view s) {
  if (s.empty()) return "-";
  std::string out;
  for (char c : LogText(s)) {
    if (c == ' ') {
      out += "\\x20";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The JSON writer leaves DEL and the C1 characters as they are, which JSON allows; a log is
// also read on terminals, so they become \u escapes too (the values stay the same). The
// writer's output is valid UTF-8, so 0xC2 here always starts a character.
std::string WithoutRawControls(std::string json) {
  std::string out;
  out.reserve(json.size());
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < json.size(); ++i) {
    const auto c = static_cast<unsigned char>(json[i]);
    if (c == 0x7f) {
      out += "\\u007f";
    } else if (c == 0xc2 && i + 1 < json.size() &&
               (static_cast<unsigned char>(json[i + 1]) & 0xe0) == 0x80) {
      const auto b = static_cast<unsigned char>(json[++i]);
      out += "\\u00";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::string FormatRequestLine(LogFormat format, const RequestLine& line) {
  const std::string time = platform::text::FormatRFC3339Nano(line.time);
  const std::string_view target = line.target.substr(0, line.target.find('?'));
  if (format == LogFormat::kJSON) {
    platform::json::Writer w;
    w.BeginObject();
    w.Member("time", time);
    w.Member("sender", line.sender);
    w.Member("method", line.method);
    w.Member("target", target);
    w.MemberInt("status", line.status);
    w.Member("diagnostic_id", line.diagnostic_id);
    w.MemberInt("bytes", static_cast<int64_t>(line.body_bytes));
    if (!line.error.empty()) w.Member("error", line.error);
    w.EndObject();
    return WithoutRawControls(w.Take()) + "\n";
  }
  std::string out = time + " " + TextField(line.sender) + " " + TextField(line.method) + " " +
                    TextField(target) + " " + std::to_string(line.status) + " " +
                    TextField(line.diagnostic_id) + " " + std::to_string(line.body_bytes);
  if (!line.error.empty()) out += " error: " + LogText(line.error);
  return out + "\n";
}

std::string FormatMessage(LogFormat format, const platform::Time& time, std::string_view message) {
  if (format == LogFormat::kJSON) {
    platform::json::Writer w;
    w.BeginObject();
    w.Member("time", platform::text::FormatRFC3339Nano(time));
    w.Member("msg", message);
    w.EndObject();
    return WithoutRawControls(w.Take()) + "\n";
  }
  return LogText(message) + "\n";
}

void RequestLog::Request(const RequestLine& line) { Write(FormatRequestLine(format_, line)); }

void RequestLog::Message(std::string_view message) {
  Write(FormatMessage(format_, platform::Now(), message));
}

// One write per line under a lock, so lines from several threads never interleave.
void RequestLog::Write(const std::string& line) {
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace vek::ingest
