#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "internal/platform/fs/fs.h"
#include "internal/platform/posixutil/posixutil.h"

namespace vek::platform::fs {

namespace {

using posixutil::Fd;

Error PathError(std::string_view op, const std::string& path, int err) {
  std::string message(op);
  message.append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error(std::move(message), ErrorKind::kGeneric, err);
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The parent of a path the way the directory walk needs it: trailing slashes dropped, then
// the last element; empty when there is no parent left to create.
std::string Parent(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  while (end > 0 && path[end - 1] != '/') --end;
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

}  // namespace

std::filesystem::path ToNativePath(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string FromNativePath(const std::filesystem::path& p) { return p.native(); }

MaybeError CreateExclusive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", path, errno);
  ::close(fd);
  return std::nullopt;
}

bool AlreadyExists(const Error& err) { return err.Code() == EEXIST; }

MaybeError RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  return std::nullopt;
}

MaybeError MakeDirs(const std::string& path, uint32_t perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return PathError("mkdir", path, ENOTDIR);
  }
  const std::string parent = Parent(path);
  if (!parent.empty() && parent != path) {
    if (MaybeError err = MakeDirs(parent, perm)) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0) {
    const int err = errno;
    // Someone else may have created it in the meantime; that is as good.
    if (IsDir(path)) return std::nullopt;
    return PathError("mkdir", path, err);
  }
  return std::nullopt;
}

MaybeError WriteWholeFile(const std::string& path, std::string_view data, uint32_t perm) {
  const mode_t mode = static_cast<mode_t>(perm);
  // No O_TRUNC here: the bits are put right before the old content goes, so a file that we
  // may not chmod is left as it was.
  Fd fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, mode));
  if (fd.get() < 0) return PathError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  // An existing file keeps its old bits through open(), and the umask may have taken some
  // from a new one.
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) {
    return PathError("chmod", path, errno);
  }
  if (::ftruncate(fd.get(), 0) != 0) return PathError("truncate", path, errno);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  if (fd.Close() != 0) return PathError("close", path, errno);
  return std::nullopt;
}

}  // namespace vek::platform::fs
