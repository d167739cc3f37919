// Helpers for the Windows code: UTF-16 <-> UTF-8 and Win32 error texts. Windows only: include
// it from *_windows.cpp files alone.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/errors/errors.h"

namespace vek::platform::winutil {

// A kernel handle closed when it goes. Both null and INVALID_HANDLE_VALUE mean none: the
// calls that make handles fail with one or the other.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void Reset() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// UTF-16 as Windows hands it out to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string ToUTF8(std::wstring_view s);
// UTF-8 to UTF-16 for Windows calls; an invalid byte becomes U+FFFD.
std::wstring ToUTF16(std::string_view s);

// The message table's text for an error code (English where there is one), taken from
// `module` when given (winhttp.dll's codes live there) and from the system's otherwise; the
// trailing line break and full stop removed. Nothing when no table knows the code.
std::optional<std::string> MessageText(DWORD code, HMODULE module = nullptr);
// MessageText of a Win32 error code, or "winapi error #<code>" when the system has none.
std::string ErrorText(DWORD code);
// "<call>: <ErrorText(code)>", carrying the code as Code().
Error APIError(std::string_view call, DWORD code);
// APIError for GetLastError(), read at once.
Error LastError(std::string_view call);

// An environment variable of the process (the Win32 block, which SetEnvironmentVariableW
// changes) in UTF-8; nullopt when it is not set.
std::optional<std::string> GetEnv(std::string_view name);

}  // namespace vek::platform::winutil
