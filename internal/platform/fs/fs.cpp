#include "internal/platform/fs/fs.h"

namespace vek::platform::fs {

namespace {

std::string Clean(const std::filesystem::path& p) {
  std::filesystem::path clean = p.lexically_normal();
  // lexically_normal keeps a trailing separator ("a/b/" stays so); a root keeps its own.
  if (clean.has_relative_path() && !clean.has_filename()) clean = clean.parent_path();
  if (clean.empty()) return ".";
  return FromNativePath(clean);
}

}  // namespace

std::string Join(std::initializer_list<std::string_view> elems) {
  std::filesystem::path joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!any) {
      joined = ToNativePath(e);
      any = true;
      continue;
    }
    // operator/ would let an absolute element replace everything before it; joining keeps
    // every element instead, so a hostile name can never leave the first element's tree.
    joined += std::filesystem::path::preferred_separator;
    joined += ToNativePath(e);
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  std::filesystem::path p = ToNativePath(path);
  return Clean(p.lexically_normal().parent_path());
}

}  // namespace vek::platform::fs
