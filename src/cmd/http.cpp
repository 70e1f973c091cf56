#include "cmd/http.h"

#include <memory>

#include "cmd/log.h"
#include "lib/curlapi.h"
#include "lib/util/json.h"

namespace vesk::cmd {

namespace {

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

Result<std::map<std::string, std::string>> GetId(const std::string& url) {
  auto api = curl::Load();
  if (!api) return Fail("GetId", api.error());
  const curl::Api& c = **api;
  curl::EasyHandle h(c.easy_init(), curl::EasyDeleter{&c});
  if (!h) Fatal("\033[31mServer is unreacheable !\033[0m");

  std::string body;
  const std::string target = url + "/id";
  c.easy_setopt(h.get(), CURLOPT_URL, target.c_str());
  c.easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, Append);
  c.easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  c.easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = c.easy_perform(h.get());
  long status = 0;
  c.easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    // An answer whose head arrived but whose body did not is a read error;
    // anything earlier means no answer at all.
    if (status == 0) Fatal("\033[31mServer is unreacheable !\033[0m");
    return Fail("GetId: read body", Error(c.easy_strerror(rc)));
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
