// libcurl, loaded when the first request is made: a run that never goes online (the quick
// inventory) neither maps libcurl and its TLS libraries nor pays for their start-up.
#pragma once

#include <curl/curl.h>

#include <string>

namespace vek::platform::http::internal {

struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_pause)(CURL*, int);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  const char* (*multi_strerror)(CURLMcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The loaded library with curl_global_init done, or nullptr with the reason in *error. Loads
// once per process; safe from any thread.
const CurlApi* LoadCurl(std::string* error);

}  // namespace vek::platform::http::internal
