#include <windows.h>

#include "internal/platform/console/console.h"

namespace vek::platform::console {

namespace {

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? Narrow(std::wstring_view(buf, n)) : "error " + std::to_string(code);
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

class HandleOutput : public Output {
 public:
  HandleOutput(DWORD which, const char* name) : which_(which), name_(name) {}

  MaybeError Write(std::string_view text) override {
    HANDLE h = GetStdHandle(which_);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
      return Error(std::string("write ") + name_ + ": no such handle");
    }
    DWORD mode = 0;
    if (GetConsoleMode(h, &mode)) {
      // A console shows Unicode text whatever its code page.
      std::wstring wide = Widen(text);
      std::wstring_view rest = wide;
      while (!rest.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 8192));
        if (!WriteConsoleW(h, rest.data(), chunk, &written, nullptr) || written == 0) {
          return Error(std::string("write ") + name_ + ": " + ErrorText(GetLastError()));
        }
        rest.remove_prefix(written);
      }
      return std::nullopt;
    }
    while (!text.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1 << 20));
      if (!WriteFile(h, text.data(), chunk, &written, nullptr)) {
        return Error(std::string("write ") + name_ + ": " + ErrorText(GetLastError()));
      }
      text.remove_prefix(written);
    }
    return std::nullopt;
  }

 private:
  DWORD which_;
  const char* name_;
};

bool IsConsole(DWORD which) {
  DWORD mode = 0;
  HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

}  // namespace

Output& Stdout() {
  static HandleOutput out(STD_OUTPUT_HANDLE, "/dev/stdout");
  return out;
}

Output& Stderr() {
  static HandleOutput err(STD_ERROR_HANDLE, "/dev/stderr");
  return err;
}

std::vector<std::string> Args(int argc, char** argv) {
  const wchar_t* line = GetCommandLineW();
  if (line == nullptr) return {argv, argv + argc};
  return SplitCommandLine(Narrow(line));
}

bool StdinIsTerminal() { return IsConsole(STD_INPUT_HANDLE); }
bool StdoutIsTerminal() { return IsConsole(STD_OUTPUT_HANDLE); }

}  // namespace vek::platform::console
