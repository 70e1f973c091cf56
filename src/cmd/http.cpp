#include "cmd/http.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "cmd/log.h"
#include "lib/util/json.h"

namespace vesk::cmd {

namespace {

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

Result<std::map<std::string, std::string>> GetId(const std::string& url) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) Fatal("\033[31mServer is unreacheable !\033[0m");

  std::string body;
  const std::string target = url + "/id";
  curl_easy_setopt(curl.get(), CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    // An answer whose head arrived but whose body did not is a read error;
    // anything earlier means no answer at all.
    if (status == 0) Fatal("\033[31mServer is unreacheable !\033[0m");
    return Fail("GetId: read body", Error(curl_easy_strerror(rc)));
  }

  auto doc = ParseJson(body);
  if (!doc || !doc->is_object()) Fatal("\033[31mInvalid response from HTTP server, is it a Vesk server ?\033[0m");
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : doc->items()) {
    if (value.is_null()) {
      out[key] = "";
      continue;
    }
    if (!value.is_string()) Fatal("\033[31mInvalid response from HTTP server, is it a Vesk server ?\033[0m");
    out[key] = value.get<std::string>();
  }
  return out;
}

}  // namespace vesk::cmd
