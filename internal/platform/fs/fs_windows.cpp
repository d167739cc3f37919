#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "internal/platform/fs/fs.h"
#include "internal/platform/winutil/winutil.h"

namespace vek::platform::fs {

namespace {

using winutil::ToUTF16;
using winutil::ToUTF8;

Error PathError(std::string_view op, const std::string& path, DWORD code) {
  std::string message(op);
  message.append(" ").append(path).append(": ").append(winutil::ErrorText(code));
  return Error(std::move(message), ErrorKind::kGeneric, code);
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool Close() {
    const BOOL ok = CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok != 0;
  }

 private:
  HANDLE h_;
};

bool IsDir(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

MaybeError MakeDirsWide(const std::filesystem::path& path) {
  const std::wstring& wpath = path.native();
  const DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
    return Error("mkdir " + ToUTF8(wpath) + ": not a directory", ErrorKind::kGeneric,
                 ERROR_DIRECTORY);
  }
  std::filesystem::path parent = path.parent_path();
  // "C:\x\" has "C:\x" as its parent; the walk wants the folder above it.
  if (!path.has_filename()) parent = parent.parent_path();
  if (!parent.empty() && parent != path && parent.has_relative_path()) {
    if (MaybeError err = MakeDirsWide(parent)) return err;
  }
  if (!CreateDirectoryW(wpath.c_str(), nullptr)) {
    const DWORD code = GetLastError();
    // Someone else may have created it in the meantime; that is as good.
    if (IsDir(wpath)) return std::nullopt;
    return PathError("mkdir", ToUTF8(wpath), code);
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path ToNativePath(std::string_view utf8) {
  return std::filesystem::path(ToUTF16(utf8));
}

std::string FromNativePath(const std::filesystem::path& p) { return ToUTF8(p.native()); }

MaybeError CreateExclusive(const std::string& path) {
  const std::wstring wpath = ToUTF16(path);
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", path, GetLastError());
  CloseHandle(h);
  return std::nullopt;
}

bool AlreadyExists(const Error& err) {
  return err.Code() == ERROR_FILE_EXISTS || err.Code() == ERROR_ALREADY_EXISTS;
}

MaybeError RemoveFile(const std::string& path) {
  if (!DeleteFileW(ToUTF16(path).c_str())) return PathError("remove", path, GetLastError());
  return std::nullopt;
}

MaybeError MakeDirs(const std::string& path, uint32_t /*perm: ACLs are inherited instead*/) {
  return MakeDirsWide(ToNativePath(path));
}

MaybeError WriteWholeFile(const std::string& path, std::string_view data,
                          uint32_t /*perm: ACLs are inherited instead*/) {
  // OPEN_ALWAYS and an explicit truncation rather than CREATE_ALWAYS: CREATE_ALWAYS refuses
  // an existing hidden or system file, and the old file's access rights should stay as the
  // user set them. A new file inherits the folder's rights (no security attributes given).
  Handle h(CreateFileW(ToUTF16(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return PathError("open", path, GetLastError());
  if (!SetEndOfFile(h.get())) return PathError("truncate", path, GetLastError());
  size_t done = 0;
  while (done < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h.get(), data.data() + done, chunk, &written, nullptr)) {
      return PathError("write", path, GetLastError());
    }
    done += written;
  }
  if (!h.Close()) return PathError("close", path, GetLastError());
  return std::nullopt;
}

}  // namespace vek::platform::fs
