#include "internal/ingest/common/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vek::ingest {

namespace {

platform::Error ReadError(const std::string& path, int err) {
  return platform::Error("read " + path + ": " + std::strerror(err), platform::ErrorKind::kGeneric,
                         err);
}

}  // namespace

std::expected<FileText, platform::Error> ReadFileText(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadError(path, errno));
  FileText out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(ReadError(path, err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ReadError(path, EISDIR));
  }
  out.mode = static_cast<unsigned>(st.st_mode & 07777);
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(ReadError(path, err));
    }
    out.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

platform::Error OpenToOthersError(const std::string& path, unsigned mode, const std::string& what) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", mode);
  return platform::Error(path + ": holds " + what +
                         ", so others must not be able to read it (mode " + octal +
                         "): chmod o= " + path);
}

}  // namespace vek::ingest
