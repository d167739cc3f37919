/*
 * Loads libcurl at run time and fills a table of function pointers that callers use in place of
 * linked calls. LoadCurl does the work once, under a once_flag, and the outcome stays for the life
 * of the process, so a failed load is not tried again. The library is not closed, which keeps the
 * pointers in the table valid.
 */
#include "internal/platform/http/curl_api_posix.h"

#include <dlfcn.h>

#include <mutex>

namespace vek::platform::http::internal {

namespace {

template <typename F>
bool Bind(void* lib, const char* name, F& fn) {
  // dlsym yields an untyped address. F is deduced from the CurlApi member, so the pointer takes
  // the signature declared there.
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

}  // namespace

const CurlApi* LoadCurl(std::string* error) {
  static CurlApi api;
  static std::string load_error;
  static bool loaded = false;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      // dlerror may return null, from which a std::string must not be built.
      const char* why = dlerror();
      load_error = std::string("libcurl is not available: ") + (why != nullptr ? why : "");
      return;
    }
    // The chain stops at the first missing function and leaves the table half filled, which no
    // caller sees because loaded stays false.
    const bool ok = Bind(lib, "curl_global_init", api.global_init) &&
                    Bind(lib, "curl_easy_init", api.easy_init) &&
                    Bind(lib, "curl_easy_cleanup", api.easy_cleanup) &&
                    Bind(lib, "curl_easy_setopt", api.easy_setopt) &&
                    Bind(lib, "curl_easy_getinfo", api.easy_getinfo) &&
                    Bind(lib, "curl_easy_pause", api.easy_pause) &&
                    Bind(lib, "curl_easy_strerror", api.easy_strerror) &&
                    Bind(lib, "curl_multi_init", api.multi_init) &&
                    Bind(lib, "curl_multi_cleanup", api.multi_cleanup) &&
                    Bind(lib, "curl_multi_add_handle", api.multi_add_handle) &&
                    Bind(lib, "curl_multi_remove_handle", api.multi_remove_handle) &&
                    Bind(lib, "curl_multi_info_read", api.multi_info_read) &&
                    Bind(lib, "curl_multi_perform", api.multi_perform) &&
                    Bind(lib, "curl_multi_poll", api.multi_poll) &&
                    Bind(lib, "curl_multi_wakeup", api.multi_wakeup) &&
                    Bind(lib, "curl_multi_strerror", api.multi_strerror) &&
                    Bind(lib, "curl_slist_append", api.slist_append) &&
                    Bind(lib, "curl_slist_free_all", api.slist_free_all);
    if (!ok) {
      load_error = "libcurl is not available: libcurl.so.4 lacks a needed function";
      return;
    }
    api.global_init(CURL_GLOBAL_DEFAULT);
    loaded = true;
  });
  if (!loaded) {
    if (error != nullptr) *error = load_error;
    return nullptr;
  }
  return &api;
}

}  // namespace vek::platform::http::internal
