// The text report: the human-readable twin of the JSON report, written beside it as ".txt".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "internal/app/diagnostics/report.h"

namespace vek::reports {

// The whole text report of a finished report: UTF-8, every line ending in LF, never failing.
std::string formatTextReport(const diagnostics::Report& report);

namespace text_internal {

using LineValue = std::variant<std::string_view, int64_t>;

// printf-style filling of `format` with `values`: %s takes any value (an integer in decimal),
// %d an integer, %% is a percent sign. A verb without its value or with the wrong kind of
// value is written as %!s(MISSING) or %!d(string=...), and values left over are listed in
// %!(EXTRA ...), so a mistake shows in the output instead of being dropped silently.
void AppendFormatted(std::string& buf, std::string_view format, std::span<const LineValue> values);

template <typename T>
LineValue ToLineValue(const T& value) {
  if constexpr (std::is_integral_v<T>) {
    return static_cast<int64_t>(value);
  } else {
    return std::string_view(value);
  }
}

}  // namespace text_internal

// Appends one line and its LF. With no values `format` is written as it is, with no
// formatting pass, so a "%" in it prints as itself; with values it is filled printf-style.
// Text from the report always goes in as a value, never as the format.
template <typename... Values>
void writeLine(std::string& buf, std::string_view format, const Values&... values) {
  if constexpr (sizeof...(Values) == 0) {
    buf.append(format);
  } else {
    const text_internal::LineValue filled[] = {text_internal::ToLineValue(values)...};
    text_internal::AppendFormatted(buf, format, filled);
  }
  buf.push_back('\n');
}

}  // namespace vek::reports
