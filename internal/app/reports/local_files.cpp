#include "internal/app/reports/local_files.h"

#include <array>
#include <cstring>
#include <utility>

#include "internal/app/reports/text_report.h"
#include "internal/platform/clock/clock.h"
#include "internal/platform/fs/fs.h"
#include "internal/platform/sysinfo/sysinfo.h"
#include "internal/platform/text/timefmt.h"
#include "internal/platform/text/utf8.h"

namespace vek::reports {

namespace {

namespace fs = platform::fs;
namespace sysinfo = platform::sysinfo;
using platform::Error;

constexpr uint32_t kDirPerm = 0755;
constexpr uint32_t kFilePerm = 0600;
// A taken probe name is a coincidence; this many in a row means something else is wrong.
constexpr int kProbeAttempts = 10;

std::expected<std::string, Error> ExecutablePath(const ReportDirSources& sources) {
  return sources.executable_path ? sources.executable_path() : sysinfo::ExecutablePath();
}

std::expected<std::string, Error> WorkingDirectory(const ReportDirSources& sources) {
  return sources.working_directory ? sources.working_directory() : sysinfo::WorkingDirectory();
}

std::expected<std::string, Error> UserCacheDir(const ReportDirSources& sources) {
  return sources.user_cache_dir ? sources.user_cache_dir() : sysinfo::UserCacheDir();
}

uint32_t ProbeNumber(const ReportDirSources& sources) {
  if (sources.probe_number) return sources.probe_number();
  std::array<uint8_t, 4> bytes{};
  if (sysinfo::RandomBytes(bytes).has_value()) {
    // Without the OS's random source the clock still gives a fresh name on each try.
    const auto ticks = platform::MonoClock::now().time_since_epoch().count();
    return static_cast<uint32_t>(ticks) ^ static_cast<uint32_t>(ticks >> 32);
  }
  uint32_t n;
  std::memcpy(&n, bytes.data(), sizeof n);
  return n;
}

bool IsKept(char32_t r) {
  return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-' ||
         r == '_';
}

SaveLocalOutcome Failed(Error err) { return SaveLocalOutcome{LocalFiles{}, std::move(err)}; }

}  // namespace

std::string safeFileName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    const platform::text::DecodedRune r = platform::text::DecodeRune(s, pos);
    pos += r.size;
    out.push_back(IsKept(r.rune) ? static_cast<char>(r.rune) : '-');
  }
  const size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "";
  const size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

bool isWritableDir(const std::string& dir) { return isWritableDir(dir, ReportDirSources{}); }

bool isWritableDir(const std::string& dir, const ReportDirSources& sources) {
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    const std::string probe =
        fs::Join({dir, ".write-test-" + std::to_string(ProbeNumber(sources))});
    platform::MaybeError err = fs::CreateExclusive(probe);
    if (!err) {
      // The folder took a new file: that is the answer, whatever the removal says.
      (void)fs::RemoveFile(probe);
      return true;
    }
    if (!fs::AlreadyExists(*err)) return false;
  }
  return false;
}

std::expected<std::string, Error> defaultReportDir() {
  return defaultReportDir(ReportDirSources{});
}

std::expected<std::string, Error> defaultReportDir(const ReportDirSources& sources) {
  if (auto exe = ExecutablePath(sources)) {
    const std::string dir = fs::Dir(*exe);
    if (isWritableDir(dir, sources)) return fs::Join({dir, "reports"});
  }
  if (auto wd = WorkingDirectory(sources); wd && isWritableDir(*wd, sources)) {
    return fs::Join({*wd, "reports"});
  }
  auto cache = UserCacheDir(sources);
  if (!cache) return std::unexpected(Error::Wrap("resolve report dir", std::move(cache.error())));
  return fs::Join({*cache, "vek-diagnostics", "reports"});
}

SaveLocalOutcome SaveLocal(diagnostics::Report report) {
  return SaveLocal(std::move(report), ReportDirSources{});
}

SaveLocalOutcome SaveLocal(diagnostics::Report report, const ReportDirSources& sources) {
  auto dir = defaultReportDir(sources);
  if (!dir) return Failed(std::move(dir.error()));
  if (platform::MaybeError err = fs::MakeDirs(*dir, kDirPerm)) {
    return Failed(Error::Wrap("create report dir", std::move(*err)));
  }

  std::string base = safeFileName(report.DiagnosticID);
  if (base.empty()) base = "VEK-" + platform::text::FormatCompactDateTime(platform::Now());
  LocalFiles files{*dir, fs::Join({*dir, base + ".json"}), fs::Join({*dir, base + ".txt"})};

  // Every report value has a JSON form, so encoding cannot fail and there is no
  // "marshal json report" error to pass on.
  std::string json = diagnostics::MarshalReport(report, /*indent=*/true);
  json.push_back('\n');
  // A file whose write failed (a full disk cuts it anywhere) is removed: a cut report under
  // the code's name would pass for a whole one with whoever collects the folder later.
  if (platform::MaybeError err = fs::WriteWholeFile(files.JSON, json, kFilePerm)) {
    (void)fs::RemoveFile(files.JSON);
    return Failed(Error::Wrap("write json report", std::move(*err)));
  }
  if (platform::MaybeError err =
          fs::WriteWholeFile(files.Text, formatTextReport(report), kFilePerm)) {
    (void)fs::RemoveFile(files.Text);
    return Failed(Error::Wrap("write text report", std::move(*err)));
  }
  return SaveLocalOutcome{std::move(files), std::nullopt};
}

}  // namespace vek::reports
