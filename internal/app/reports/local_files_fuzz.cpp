// libFuzzer harness for safeFileName, which turns a diagnostic ID from anywhere (the answer of an
// endpoint among them) into the base of two file names. The result holds only A-Z a-z 0-9 - _,
// so never a path separator, a dot or a drive colon; it keeps the input's letters, digits and
// underscores in order, with one hyphen for every other character between them; it is empty
// only when the input has none of those, which is when SaveLocal falls back to a name of its
// own, and that fallback name passes through unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/app/reports/local_files.h"
#include "internal/platform/clock/clock.h"
#include "internal/platform/text/timefmt.h"
#include "internal/platform/text/utf8.h"

namespace {

namespace text = vek::platform::text;
using vek::reports::safeFileName;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Kept(char32_t r) {
  return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-' ||
         r == '_';
}

// The input with every character but the kept ones as one hyphen, outer hyphens removed.
std::string Expected(std::string_view s) {
  std::string mapped;
  for (size_t i = 0; i < s.size();) {
    const text::DecodedRune d = text::DecodeRune(s, i);
    mapped.push_back(Kept(d.rune) ? static_cast<char>(d.rune) : '-');
    i += d.size;
  }
  const size_t first = mapped.find_first_not_of('-');
  if (first == std::string::npos) return "";
  return mapped.substr(first, mapped.find_last_not_of('-') - first + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string name = safeFileName(in);

  Check(name.find_first_of("/\\.:") == std::string::npos);
  for (const char c : name) Check(Kept(static_cast<unsigned char>(c)));
  Check(text::ValidUTF8(name));
  Check(name.empty() || (name.front() != '-' && name.back() != '-'));
  Check(name.size() <= text::RuneCount(in));
  Check(name == Expected(in));
  Check(safeFileName(name) == name);

  // Byte by byte, without decoding: an ASCII byte is never part of a longer character, so the
  // letters, digits and underscores come through in order and nothing else does.
  std::string kept_in, kept_out;
  for (const char c : in) {
    if (c != '-' && Kept(static_cast<unsigned char>(c))) kept_in.push_back(c);
  }
  for (const char c : name) {
    if (c != '-') kept_out.push_back(c);
  }
  Check(kept_in == kept_out);
  Check(name.empty() == kept_in.empty());

  // The fallback base SaveLocal uses for an empty result is itself a safe name.
  vek::platform::Time t;
  t.unix_seconds = static_cast<int64_t>(size) * 86399 + (size > 0 ? data[0] : 0);
  const std::string fallback = "VEK-" + text::FormatCompactDateTime(t);
  Check(safeFileName(fallback) == fallback);
  return 0;
}
