/*
 * Gives tests temporary directories, scoped environment changes, small file access and timed
 * cancels. TempDir, ScopedEnv and DelayedCancel act in the constructor and clean up in the
 * destructor, so a test that returns early at a failed assertion leaves nothing behind. The
 * environment belongs to the whole process, so a ScopedEnv affects other threads too.
 */
#include "testutil/testutil.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include "internal/platform/sysinfo/sysinfo.h"

#ifdef _WIN32
#include <windows.h>

#include "internal/platform/winutil/winutil.h"
#endif

namespace vek::testutil {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate =
        base / ("vek-test-" + std::to_string(rd()) + "-" + std::to_string(counter.fetch_add(1)));
    std::error_code ec;
    // True only when the directory was made by this call, so one that already exists is never
    // taken over; the next round tries a new name.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  // With an error code remove_all does not report failures by throwing, which would end the
  // process in a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

std::optional<std::string> GetEnv(const std::string& name) {
#ifdef _WIN32
  // The process block: it tells an empty value from none.
  return platform::winutil::GetEnv(name);
#else
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied, as a later setenv may invalidate the pointer.
  return std::string(value);
#endif
}

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  const std::wstring wname = platform::winutil::ToUTF16(name);
  const std::wstring wvalue = platform::winutil::ToUTF16(value.value_or(""));
  // The C runtime may write its change through to the process block, so the block is set last.
  _wputenv_s(wname.c_str(), wvalue.c_str());
  // No value and an empty one both gave "" above; the null pointer here removes the variable,
  // while "" keeps it set and empty.
  SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
#else
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
#endif
}

}  // namespace

// The old value is read before SetEnv replaces it, through name_, since the parameter has been
// moved from.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(GetEnv(name_)) {
  SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { SetEnv(name_, old_); }

std::filesystem::path BinDir() {
  auto exe = platform::sysinfo::ExecutablePath();
  return exe ? std::filesystem::path(*exe).parent_path() : std::filesystem::current_path();
}

std::string ExeName(const std::string& name) {
#ifdef _WIN32
  return name + ".exe";
#else
  return name;
#endif
}

std::string ReadFile(const std::filesystem::path& p) {
  // Binary mode keeps CR LF as it is. A file that cannot be opened reads as "".
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// cancelled_at_ is declared before thread_, so it is initialised before the thread can write to
// it. The time is taken before cancel runs, so the cancel's own work counts in the measurement.
DelayedCancel::DelayedCancel(platform::CancelFunc cancel, std::chrono::milliseconds delay)
    : thread_([this, cancel = std::move(cancel), delay] {
        std::this_thread::sleep_for(delay);
        cancelled_at_ = std::chrono::steady_clock::now();
        cancel();
      }) {}

DelayedCancel::~DelayedCancel() {
  // Not joinable once SecondsSinceCancel has joined it; destroying a thread that still is would
  // end the process.
  if (thread_.joinable()) thread_.join();
}

double DelayedCancel::SecondsSinceCancel() {
  // Read before the join, so that waiting does not count. A call that returned before the cancel
  // gives a negative result: back at 50 ms with a cancel at 200 ms, about -0.15.
  const auto returned_at = std::chrono::steady_clock::now();
  if (thread_.joinable()) thread_.join();
  return std::chrono::duration<double>(returned_at - cancelled_at_).count();
}

}  // namespace vek::testutil
