// libcurl, loaded when the first request is made (see util/dynlib.h).
// Use the table's members where the curl_* functions would be called.
#pragma once

// The type-checking macros would shadow nothing here, but they need the
// functions to be called by name; the table is called through pointers.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <memory>

#include "lib/error.h"

namespace vesk::curl {

struct Api {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The run-time name of the library loaded.
inline constexpr const char kSoname[] = "libcurl.so.4";

// The loaded library, with curl_global_init done once; an error when
// libcurl cannot be loaded or initialised.
Result<const Api*> Load();

// An easy handle that cleans itself up.
struct EasyDeleter {
  const Api* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

}  // namespace vesk::curl
