/*
 * Drives a Windows console as a terminal. Open takes the standard handles, and Init saves their
 * modes before switching output to ANSI sequences and input to raw records. Read waits on the
 * input and a wake event, has Translate turn records into key names, and compares the window size
 * itself between waits. Translate and Read share last_size_ and resized_, so keys and a resize
 * found in one batch come out as two events. Restore puts the saved modes back and also runs from
 * the destructor.
 */
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "internal/platform/term/term.h"
#include "internal/platform/winutil/winutil.h"

namespace vek::platform::term {

namespace {

// Older SDK headers may lack it; the value is fixed by the console API.
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
#ifndef ENABLE_VIRTUAL_TERMINAL_INPUT
#define ENABLE_VIRTUAL_TERMINAL_INPUT 0x0200
#endif

// The console tells of a change of the buffer, not always of the window; a read wakes this
// often to compare the window's size itself.
constexpr DWORD kSizeCheckMs = 250;

// GetConsoleMode fails on a file or a pipe, which is how redirected input or output is told from a
// console.
bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// Owns the wake event but not the two console handles, which it does not close. The state that
// Read and Translate share has no lock, so only one thread may read at a time; Interrupt touches
// nothing but the event.
class ConsoleTerminal : public Terminal {
 public:
  ConsoleTerminal(HANDLE in, HANDLE out) : in_(in), out_(out) {}
  ~ConsoleTerminal() override {
    Restore();
    if (wake_ != nullptr) CloseHandle(wake_);
  }

  MaybeError Init() {
    // Auto-reset and initially unset: one Interrupt ends one Read, and if none is waiting it ends
    // a later one.
    wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (wake_ == nullptr) return winutil::LastError("CreateEvent");
    if (!GetConsoleMode(in_, &saved_in_)) return winutil::LastError("GetConsoleMode");
    if (!GetConsoleMode(out_, &saved_out_)) return winutil::LastError("GetConsoleMode");
    const DWORD out_mode =
        saved_out_ | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
    if (!SetConsoleMode(out_, out_mode)) {
      return Error("the console does not understand ANSI escape sequences: " +
                   winutil::ErrorText(GetLastError()));
    }
    // Set before the input mode is touched, so that the Restore on the failure path below puts the
    // output mode back.
    modes_set_ = true;
    // No processed input: Ctrl+C reaches us as a key. Key records, not VT sequences: the
    // records name every key exactly and need no timeout to tell Esc from a sequence.
    DWORD in_mode = saved_in_;
    in_mode &= ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                   ENABLE_VIRTUAL_TERMINAL_INPUT | ENABLE_MOUSE_INPUT);
    // Makes the console queue the buffer size records that Translate looks for.
    in_mode |= ENABLE_WINDOW_INPUT;
    if (!SetConsoleMode(in_, in_mode)) {
      // The error is taken before Restore, whose own console calls could overwrite the last error
      // code.
      Error err = winutil::LastError("SetConsoleMode");
      Restore();
      return err;
    }
    if (auto size = GetSize()) last_size_ = *size;
    return std::nullopt;
  }

  std::expected<Size, Error> GetSize() override {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(out_, &info)) {
      return std::unexpected(winutil::LastError("GetConsoleScreenBufferInfo"));
    }
    // The window's edges are inclusive, hence the + 1: Left 0 and Right 119 make 120 columns.
    return Size{info.srWindow.Right - info.srWindow.Left + 1,
                info.srWindow.Bottom - info.srWindow.Top + 1};
  }

  std::expected<Event, Error> Read(Duration timeout) override {
    // Translate has already consumed this resize's record and updated last_size_, so the size
    // comparison below would not find it again.
    if (resized_) {
      resized_ = false;
      Event ev;
      ev.kind = Event::Kind::kResize;
      ev.size = last_size_;
      return ev;
    }
    const auto start = MonoClock::now();
    for (;;) {
      DWORD wait_ms = kSizeCheckMs;
      if (timeout != kForever) {
        // Rounding up keeps a remainder under a millisecond from turning into a busy loop of zero
        // waits. The clamp turns a passed deadline into 0 and cuts 1000 ms to 250.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(timeout - (MonoClock::now() - start));
        wait_ms = static_cast<DWORD>(std::clamp<int64_t>(left.count(), 0, kSizeCheckMs));
      }
      // When both are signalled the lower index wins, so input is handled first and the wake stays
      // set for a later wait.
      HANDLE handles[2] = {in_, wake_};
      const DWORD r = WaitForMultipleObjects(2, handles, FALSE, wait_ms);
      if (r == WAIT_OBJECT_0 + 1) return Event{};
      if (r == WAIT_FAILED) return std::unexpected(winutil::LastError("WaitForMultipleObjects"));
      if (r == WAIT_OBJECT_0) {
        INPUT_RECORD records[64];
        DWORD got = 0;
        if (!ReadConsoleInputW(in_, records, 64, &got)) {
          return std::unexpected(winutil::LastError("ReadConsoleInput"));
        }
        Event ev = Translate(records, got);
        // A batch with nothing to report, such as key releases, falls through to the deadline
        // check, so it cannot stretch the timeout.
        if (ev.kind != Event::Kind::kNone) return ev;
      }
      if (auto size = GetSize(); size && *size != last_size_) {
        last_size_ = *size;
        Event ev;
        ev.kind = Event::Kind::kResize;
        ev.size = *size;
        return ev;
      }
      if (timeout != kForever && MonoClock::now() - start >= timeout) return Event{};
    }
  }

  void Interrupt() override { SetEvent(wake_); }

  MaybeError Write(std::string_view text) override {
    // UTF-16 to the console, whatever its code page.
    const std::wstring wide = winutil::ToUTF16(text);
    std::wstring_view rest = wide;
    // The console may take less than it was given, so the loop advances by what was written; zero
    // counts as failure, or the loop would never end.
    while (!rest.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 8192));
      if (!WriteConsoleW(out_, rest.data(), chunk, &written, nullptr) || written == 0) {
        return Error::Wrap("write terminal", winutil::LastError("WriteConsole"));
      }
      rest.remove_prefix(written);
    }
    return std::nullopt;
  }

  void Restore() override {
    std::lock_guard lock(restore_mu_);
    if (!modes_set_) return;
    modes_set_ = false;
    static constexpr wchar_t kShowCursor[] = L"\x1b[?25h";
    DWORD written = 0;
    // Must come before the modes go back: the saved output mode may not interpret escape
    // sequences. The sequence is 6 characters long without its terminator.
    WriteConsoleW(out_, kShowCursor, 6, &written, nullptr);
    SetConsoleMode(in_, saved_in_);
    SetConsoleMode(out_, saved_out_);
  }

 private:
  Event Translate(const INPUT_RECORD* records, DWORD count) {
    Event ev;
    for (DWORD i = 0; i < count; ++i) {
      const INPUT_RECORD& rec = records[i];
      if (rec.EventType == WINDOW_BUFFER_SIZE_EVENT) {
        // The record only prompts a fresh look, since it carries the size of the buffer and not of
        // the window.
        if (auto size = GetSize(); size && *size != last_size_) {
          last_size_ = *size;
          resized_ = true;
        }
        continue;
      }
      if (rec.EventType != KEY_EVENT) continue;
      const KEY_EVENT_RECORD& k = rec.Event.KeyEvent;
      if (!k.bKeyDown) continue;
      char32_t ch = k.uChar.UnicodeChar;
      // A character beyond the BMP comes as two records, one per surrogate.
      if (ch >= 0xD800 && ch <= 0xDBFF) {
        // Kept in a member so that a pair split between two batches still joins.
        high_surrogate_ = ch;
        continue;
      }
      if (ch >= 0xDC00 && ch <= 0xDFFF) {
        if (high_surrogate_ == 0) continue;
        // U+1F600 arrives as D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        ch = 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (ch - 0xDC00);
      }
      high_surrogate_ = 0;
      const DWORD state = k.dwControlKeyState;
      ConsoleKey key;
      key.virtual_key = k.wVirtualKeyCode;
      key.ch = ch;
      key.ctrl = (state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0;
      key.alt = (state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0;
      key.shift = (state & SHIFT_PRESSED) != 0;
      std::string name = ConsoleKeyName(key);
      if (name.empty()) continue;
      // A held key can come as one record with a count; a count of zero still gives one key.
      for (WORD r = 0; r < std::max<WORD>(k.wRepeatCount, 1); ++r) ev.keys.push_back(name);
    }
    if (!ev.keys.empty()) {
      ev.kind = Event::Kind::kKeys;  // a resize seen with them is reported on the next read
      return ev;
    }
    if (resized_) {
      resized_ = false;
      ev.kind = Event::Kind::kResize;
      ev.size = last_size_;
    }
    return ev;
  }

  HANDLE in_;
  HANDLE out_;
  HANDLE wake_ = nullptr;
  DWORD saved_in_ = 0;
  DWORD saved_out_ = 0;
  bool modes_set_ = false;
  bool resized_ = false;
  char32_t high_surrogate_ = 0;
  Size last_size_;
  std::mutex restore_mu_;
};

}  // namespace

std::expected<std::unique_ptr<Terminal>, Error> Open() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!IsConsole(in)) return std::unexpected(Error("standard input is not a terminal"));
  if (!IsConsole(out)) return std::unexpected(Error("standard output is not a terminal"));
  auto t = std::make_unique<ConsoleTerminal>(in, out);
  // If Init fails, destroying t restores whatever was changed.
  if (auto err = t->Init()) return std::unexpected(std::move(*err));
  return t;
}

int BaselineColors() { return 256; }

}  // namespace vek::platform::term
