// File-system operations whose details differ by OS: paths as UTF-8 text, exclusive creation,
// whole-file writes with permission bits, directory trees. Windows goes through the wide-character
// API so that folder names outside the ANSI code page (Cyrillic user names) work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace vek::platform::fs {

// UTF-8 text to the OS's path type and back. The narrow std::filesystem constructors use the
// ANSI code page on Windows, so every path built from our UTF-8 strings goes through these.
std::filesystem::path ToNativePath(std::string_view utf8);
std::string FromNativePath(const std::filesystem::path& p);

// Joins the non-empty elements with the OS's separator and cleans the result: doubled
// separators collapsed, "." and ".." resolved, a trailing separator dropped, and on Windows
// every "/" turned into "\". A result cleaned down to nothing is "."; no non-empty element at
// all gives empty text.
std::string Join(std::initializer_list<std::string_view> elems);

// The directory part of a path, cleaned like Join: Dir("/opt/vek/vek-diagnostics") is
// "/opt/vek", Dir("vek-diagnostics") is ".".
std::string Dir(std::string_view path);

// The errors below read "<op> <path>: <the OS's text>" ("open /srv/x.json: permission denied",
// "open C:\x.json: Access is denied.") and carry the errno or Win32 code as Code().

// Creates an empty file that must not exist yet (O_CREAT|O_EXCL, CREATE_NEW) and closes it.
// An existing file is never opened; AlreadyExists tells that case apart.
MaybeError CreateExclusive(const std::string& path);
bool AlreadyExists(const Error& err);

MaybeError RemoveFile(const std::string& path);

// Creates the directory and every missing parent with `perm` (less the umask on POSIX; the
// folder's inherited access rights on Windows). An existing directory is fine; anything else
// in the way is an error "mkdir <path>: not a directory".
MaybeError MakeDirs(const std::string& path, uint32_t perm);

// Writes `data` as the whole content of the file, creating it or truncating an existing one.
// On POSIX the file ends up with exactly `perm`, also when it existed with other bits; on
// Windows a new file takes the folder's inherited access rights and `perm` is not used.
MaybeError WriteWholeFile(const std::string& path, std::string_view data, uint32_t perm);

}  // namespace vek::platform::fs
