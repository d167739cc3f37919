// Helpers shared by the unit tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "internal/platform/context/context.h"

namespace vek::testutil {

// A fresh empty directory, removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable (std::nullopt: removes it) for the life of the object, then puts
// the old value back. On Windows both the C runtime's copy (getenv) and the process block
// (GetEnvironmentVariableW) change; only the process block can hold an empty value, the C
// runtime takes "" as removal.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Cancels a context after `delay`, on a thread of its own, for the tests of "a cancel ends the
// call at once".
class DelayedCancel {
 public:
  DelayedCancel(platform::CancelFunc cancel, std::chrono::milliseconds delay);
  ~DelayedCancel();
  DelayedCancel(const DelayedCancel&) = delete;
  DelayedCancel& operator=(const DelayedCancel&) = delete;
  // Called when the call under test has returned: the seconds from the cancel to now. Waits
  // for the cancel first.
  double SecondsSinceCancel();

 private:
  std::chrono::steady_clock::time_point cancelled_at_;
  std::thread thread_;
};

// The directory of the running test executable, where the test tools are built too.
std::filesystem::path BinDir();
// A program's file name on this OS: "name.exe" on Windows, "name" elsewhere.
std::string ExeName(const std::string& name);

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content);

}  // namespace vek::testutil
