// Files that may hold secrets (keys), read together with their permission bits, so that one
// others may read is refused rather than served from.
#pragma once

#include <expected>
#include <string>

#include "internal/platform/errors/errors.h"

namespace vek::ingest {

struct FileText {
  std::string text;
  unsigned mode = 0;  // the permission bits (07777) of the file that was read
  // True when users other than the owner and group may read, write or run it (mode & 0007).
  bool OpenToOthers() const { return (mode & 0007) != 0; }
};

// The whole file and its mode, both from one open descriptor (a file replaced meanwhile
// cannot lend its text to another's mode). Errors read "read <path>: <the OS's text>".
std::expected<FileText, platform::Error> ReadFileText(const std::string& path);

// "<path>: holds <what>, so others must not be able to read it (mode 0644): chmod o= <path>"
platform::Error OpenToOthersError(const std::string& path, unsigned mode, const std::string& what);

}  // namespace vek::ingest
