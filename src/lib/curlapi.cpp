/*
 * Binds the libcurl functions at run time into one table and initialises the library, handing
 * callers a pointer to that shared table.
 */
#include "lib/curlapi.h"


#include "lib/util/dynlib.h"

namespace vesk::curl {

namespace {

Result<Api> Bind() {
  // Static, so the library object outlives this call; the pointers in the returned table lead into
  // it.
  static DynLib lib(kSoname);
  Api api{};
  CURLcode (*global_init)(long) = nullptr;
  // All names are tried before the loop looks at the results, and the first failure in list order
  // is reported.
  for (Status s : {lib.Bind(global_init, "curl_global_init"), lib.Bind(api.easy_init, "curl_easy_init"),
                   lib.Bind(api.easy_cleanup, "curl_easy_cleanup"), lib.Bind(api.easy_setopt, "curl_easy_setopt"),
                   lib.Bind(api.easy_perform, "curl_easy_perform"), lib.Bind(api.easy_getinfo, "curl_easy_getinfo"),
                   lib.Bind(api.easy_strerror, "curl_easy_strerror"),
                   lib.Bind(api.slist_append, "curl_slist_append"),
                   lib.Bind(api.slist_free_all, "curl_slist_free_all")}) {
    if (!s) return Fail("curl", s.error());
  }
  // Must follow the binding loop, since both global_init and easy_strerror are called through
  // bound pointers.
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return Fail("curl: global init failed: " + std::string(api.easy_strerror(rc)));
  return api;
}

}  // namespace

Result<const Api*> Load() {
  // Loaded and initialised once; the first outcome, good or bad, stands.
  static const Result<Api> api = Bind();
  // A failed first load is kept too, so later calls return the same error without trying again.
  if (!api) return std::unexpected(api.error());
  return &*api;
}

}  // namespace vesk::curl
