/*
 * Builds the whole text report in one string that is reserved from a size estimate.
 * formatTextReport writes the header and then the sections in a fixed order, leaving each endpoint
 * check and command to its own helper. Lines go through writeLine, which passes the format and its
 * values to AppendFormatted; that function fills in the verbs and leaves visible marks where verbs
 * and values do not match. The report is only read.
 */
#include "internal/app/reports/text_report.h"

#include <charconv>

#include "internal/platform/text/timefmt.h"

namespace vek::reports {

namespace text_internal {

namespace {

void AppendInt(std::string& buf, int64_t v) {
  // The longest int64_t, "-9223372036854775808", has 20 characters, so to_chars cannot run out of
  // room and `ec` needs no check.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  buf.append(digits, end);
}

void AppendTyped(std::string& buf, const LineValue& v) {
  if (const auto* s = std::get_if<std::string_view>(&v)) {
    buf.append("string=").append(*s);
  } else {
    buf.append("int=");
    AppendInt(buf, std::get<int64_t>(v));
  }
}

}  // namespace

void AppendFormatted(std::string& buf, std::string_view format, std::span<const LineValue> values) {
  // `next` counts the values used and `pos` the format bytes read. Only the format is searched for
  // "%", so one inside a value is copied as it is.
  size_t next = 0;
  size_t pos = 0;
  while (pos < format.size()) {
    const size_t pct = format.find('%', pos);
    if (pct == std::string_view::npos) {
      buf.append(format.substr(pos));
      break;
    }
    buf.append(format.substr(pos, pct - pos));
    // A lone "%" ends the loop but not the function: "end %" with the value "v" gives "end
    // %!(NOVERB)" and then "%!(EXTRA string=v)".
    if (pct + 1 == format.size()) {
      buf.append("%!(NOVERB)");
      break;
    }
    const char verb = format[pct + 1];
    pos = pct + 2;
    // Must come before the check for remaining values, because "%%" uses none.
    if (verb == '%') {
      buf.push_back('%');
      continue;
    }
    if (next == values.size()) {
      buf.append("%!").push_back(verb);
      buf.append("(MISSING)");
      continue;
    }
    // The value counts as used even if its kind does not fit the verb, so one mistake does not
    // shift the values of later verbs.
    const LineValue& v = values[next++];
    const auto* s = std::get_if<std::string_view>(&v);
    if (verb == 's' && s != nullptr) {
      buf.append(*s);
    } else if ((verb == 's' || verb == 'd') && s == nullptr) {
      AppendInt(buf, std::get<int64_t>(v));
    } else {
      // Reached by a string under %d and by any verb other than %s or %d: %x with 5 gives
      // "%!x(int=5)".
      buf.append("%!").push_back(verb);
      buf.push_back('(');
      AppendTyped(buf, v);
      buf.push_back(')');
    }
  }
  if (next < values.size()) {
    buf.append("%!(EXTRA ");
    for (size_t i = next; i < values.size(); ++i) {
      if (i > next) buf.append(", ");
      AppendTyped(buf, values[i]);
    }
    buf.push_back(')');
  }
}

}  // namespace text_internal

namespace {

using diagnostics::CommandResult;
using diagnostics::EndpointCheck;
using diagnostics::Report;
using platform::text::FormatDuration;

// Captured output less its run of trailing CR and LF; spaces and tabs stay.
std::string_view TrimLineBreaks(std::string_view s) {
  // "line two\r\n\r\n" becomes "line two", and text made only of line breaks becomes empty. The
  // result is a view into `s`, so it must not outlive it.
  const size_t last = s.find_last_not_of("\r\n");
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

void WriteEndpointCheck(std::string& buf, const EndpointCheck& c) {
  writeLine(buf, "[%s] %s", c.Status.value, c.Title);
  writeLine(buf, "url: %s", c.URL);
  // Zero and negative codes stand for no HTTP answer worth printing, so the line is left out.
  if (c.StatusCode > 0) writeLine(buf, "status_code: %d", c.StatusCode);
  writeLine(buf, "duration: %s", FormatDuration(c.Duration));
  if (!c.Error.empty()) writeLine(buf, "error: %s", c.Error);
}

void WriteCommand(std::string& buf, const CommandResult& c) {
  writeLine(buf, "[%s] %s", c.Status.value, c.Title);
  std::string args;
  for (size_t i = 0; i < c.Args.size(); ++i) {
    if (i > 0) args.push_back(' ');
    args.append(c.Args[i]);
  }
  // With no arguments the line ends in a space after the command. Arguments are joined without
  // quotes, so one that contains a space looks like two.
  writeLine(buf, "command: %s %s", c.Command, args);
  if (!c.Target.empty()) writeLine(buf, "target: %s", c.Target);
  writeLine(buf, "duration: %s", FormatDuration(c.Duration));
  if (!c.Error.empty()) writeLine(buf, "error: %s", c.Error);
  // Tests the output before trimming, so output of nothing but line breaks still gets its heading,
  // followed by one empty line.
  if (!c.Stdout.empty()) {
    writeLine(buf, "");
    writeLine(buf, "stdout:");
    writeLine(buf, "%s", TrimLineBreaks(c.Stdout));
  }
  if (!c.Stderr.empty()) {
    writeLine(buf, "");
    writeLine(buf, "stderr:");
    writeLine(buf, "%s", TrimLineBreaks(c.Stderr));
  }
  // Closes each command with an empty line. Endpoint checks have none of their own; the caller
  // writes one after the last check.
  writeLine(buf, "");
}

// The command outputs are nearly all of a large report; one allocation up front keeps the
// buffer from being copied as it grows.
size_t EstimateSize(const Report& r) {
  // The constants are allowances for the fixed text. An estimate that is too low costs another
  // allocation, not correctness.
  size_t n = 2048 + 256 * r.EndpointChecks.size();
  if (r.Commands) {
    for (const auto& c : *r.Commands) n += 512 + c.Stdout.size() + c.Stderr.size();
  }
  if (r.Network.Interfaces) n += 128 * r.Network.Interfaces->size();
  return n;
}

}  // namespace

std::string formatTextReport(const Report& r) {
  std::string buf;
  buf.reserve(EstimateSize(r));

  writeLine(buf, "VEK Diagnostics");
  writeLine(buf, "===================");
  writeLine(buf, "Код диагностики: %s", r.DiagnosticID);
  writeLine(buf, "Время UTC: %s", platform::text::FormatRFC3339(r.GeneratedAt));
  writeLine(buf, "Платформа: %s/%s, %s", r.Runtime.GOOS, r.Runtime.GOARCH, r.Runtime.GoVersion);
  writeLine(buf, "Компьютер: %s", r.Host.Hostname);
  writeLine(buf, "Пользователь: %s", r.User.Username);
  writeLine(buf, "");

  writeLine(buf, "Цели проверки");
  writeLine(buf, "-------------");
  // An absent list and an empty one print alike: the heading stays, with nothing under it.
  if (r.Targets) {
    for (const auto& t : *r.Targets) writeLine(buf, "- %s", t.Host);
  }
  writeLine(buf, "");

  // Unlike the other sections, this one disappears completely, heading included, when there is
  // nothing to show.
  if (!r.EndpointChecks.empty()) {
    writeLine(buf, "HTTPS-проверки");
    writeLine(buf, "--------------");
    for (const auto& c : r.EndpointChecks) WriteEndpointCheck(buf, c);
    writeLine(buf, "");
  }

  writeLine(buf, "Сетевые интерфейсы");
  writeLine(buf, "------------------");
  if (r.Network.Interfaces) {
    for (const auto& iface : *r.Network.Interfaces) {
      writeLine(buf, "- %s index=%d mtu=%d flags=%s", iface.Name, iface.Index, iface.MTU,
                iface.Flags);
      for (const auto& addr : iface.Addresses) writeLine(buf, "  address=%s", addr);
    }
  }
  writeLine(buf, "");

  writeLine(buf, "Команды ОС");
  writeLine(buf, "----------");
  if (r.Commands) {
    for (const auto& c : *r.Commands) WriteCommand(buf, c);
  }
  return buf;
}

}  // namespace vek::reports
