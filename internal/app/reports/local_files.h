// The report's two files on the workstation: the indented JSON form and the text report,
// side by side in a report directory that the user can write to.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "internal/app/diagnostics/report.h"
#include "internal/platform/errors/errors.h"

namespace vek::reports {

// Where a save went; all three are empty when it failed.
struct LocalFiles {
  std::string Dir;
  std::string JSON;
  std::string Text;
};

struct SaveLocalOutcome {
  LocalFiles files;
  platform::MaybeError error;
};

// Saves "<code>.json" and "<code>.txt" in the report directory, creating it, and overwriting
// the pair of an earlier save of the same code. The report is not changed.
SaveLocalOutcome SaveLocal(diagnostics::Report report);

// The first usable of: "reports" beside the executable, "reports" in the working directory
// (each only when that folder passes the write probe), the per-user cache directory's
// "vek-diagnostics/reports" (no probe). Fails with "resolve report dir: ..." only when the
// cache directory cannot be found.
std::expected<std::string, platform::Error> defaultReportDir();

// The write probe: a fresh ".write-test-<random decimal>" file created exclusively in `dir`
// and removed again at once.
bool isWritableDir(const std::string& dir);

// Keeps A-Z, a-z, 0-9, "-" and "_"; every other character (an invalid UTF-8 byte counting as
// one) becomes one "-"; then leading and trailing hyphens go. May return empty text.
std::string safeFileName(std::string_view s);

// What SaveLocal, defaultReportDir and isWritableDir learn from the OS; the overloads below
// take stand-ins (tests). An empty function means the OS's own.
struct ReportDirSources {
  std::function<std::expected<std::string, platform::Error>()> executable_path;
  std::function<std::expected<std::string, platform::Error>()> working_directory;
  std::function<std::expected<std::string, platform::Error>()> user_cache_dir;
  // The number in a probe file's name.
  std::function<uint32_t()> probe_number;
};

SaveLocalOutcome SaveLocal(diagnostics::Report report, const ReportDirSources& sources);
std::expected<std::string, platform::Error> defaultReportDir(const ReportDirSources& sources);
bool isWritableDir(const std::string& dir, const ReportDirSources& sources);

}  // namespace vek::reports
