/*
 * Converts text between UTF-8 and the UTF-16 of Windows calls, and builds errors from Win32 codes.
 * An error goes from LastError through APIError and ErrorText to MessageText, whose UTF-16 result
 * comes back through ToUTF8. LastError has to directly follow the failed call, because other Win32
 * calls may overwrite the thread's error code.
 */
#include <vector>

#include "internal/platform/text/utf8.h"
#include "internal/platform/winutil/winutil.h"

namespace vek::platform::winutil {

std::string ToUTF8(std::wstring_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char32_t unit = static_cast<char16_t>(s[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < s.size()) {
      const char32_t low = static_cast<char16_t>(s[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        text::AppendRune(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // Only the bad unit is replaced; the one after it is examined on its own.
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      text::AppendRune(out, text::kRuneError);
      continue;
    }
    text::AppendRune(out, unit);
  }
  return out;
}

std::wstring ToUTF16(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    const text::DecodedRune r = text::DecodeRune(s, pos);
    pos += r.size;
    if (r.rune >= 0x10000) {
      // The reverse split: U+1F600 leaves 0xF600, which gives D83D and DE00.
      const char32_t v = r.rune - 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(r.rune));
    }
  }
  return out;
}

std::optional<std::string> MessageText(DWORD code, HMODULE module) {
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                      (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : 0);
  // A text too long for this buffer makes both calls fail, and the code then counts as unknown.
  wchar_t buf[512];
  // English first so support sees the same text everywhere; the user's language otherwise.
  DWORD n = FormatMessageW(flags, module, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf,
                           static_cast<DWORD>(std::size(buf)), nullptr);
  if (n == 0) {
    n = FormatMessageW(flags, module, code, 0, buf, static_cast<DWORD>(std::size(buf)), nullptr);
  }
  std::string message = ToUTF8(std::wstring_view(buf, n));
  std::string_view trimmed = text::TrimSpace(message);
  while (trimmed.ends_with('.')) trimmed = text::TrimSpace(trimmed.substr(0, trimmed.size() - 1));
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string ErrorText(DWORD code) {
  return MessageText(code).value_or("winapi error #" + std::to_string(code));
}

Error APIError(std::string_view call, DWORD code) {
  std::string message(call);
  message.append(": ").append(ErrorText(code));
  return Error(std::move(message), ErrorKind::kGeneric, code);
}

Error LastError(std::string_view call) { return APIError(call, GetLastError()); }

std::optional<std::string> GetEnv(std::string_view name) {
  const std::wstring wname = ToUTF16(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    // Cleared first, so that an old "not found" code is not mistaken for this call's when the
    // value is empty.
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      // Zero is both "not set" and "set to the empty string".
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success n leaves out the terminating null; when the buffer is too small, n is the size
    // needed with it. A 300-character value returns 301, then 300. The loop repeats because the
    // value may grow between calls.
    if (n < buf.size()) return ToUTF8(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

}  // namespace vek::platform::winutil
