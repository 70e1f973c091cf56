#include "lib/http.h"

#include <memory>
#include <string_view>

#include "lib/curlapi.h"
#include "lib/util/json.h"

namespace vesk {

namespace {

struct SlistDeleter {
  const curl::Api* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// What one transfer collected.
struct Transfer {
  Bytes body;
  bool headersDone = false;  // the final response's header block was read
  bool interim = false;      // the current header block is a 1xx answer's
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body.insert(t->body.end(), data, data + size * n);
  return size * n;
}

// A status line starts a header block and an empty line ends it; interim
// answers (1xx) have blocks of their own, so only the end of a final block
// marks the start of the body. Trailer lines after the body change nothing.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->headersDone = false;
    size_t sp = line.find(' ');
    t->interim = sp != std::string_view::npos && sp + 1 < line.size() && line[sp + 1] == '1';
  } else if (line == "\r\n" || line == "\n") {
    if (!t->interim) t->headersDone = true;
  }
  return len;
}

struct Outcome {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string error;
};

// A transfer that failed: the server was not reached or did not answer whole.
Error CurlError(const curl::Api& api, const Outcome& o) {
  return Error(ErrorKind::kUnreachable, o.error.empty() ? std::string(api.easy_strerror(o.code)) : o.error);
}

// Runs a prepared handle to completion.
Outcome Perform(const curl::Api& api, CURL* h, Transfer& t) {
  char errbuf[CURL_ERROR_SIZE] = {0};
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  api.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // Signals would be unsafe with several transfers on several threads.
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The URL is used exactly as built: no "/../" or "//" clean-up.
  api.easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  Outcome o;
  o.code = api.easy_perform(h);
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &o.status);
  if (o.code != CURLE_OK) o.error = errbuf[0] ? std::string(errbuf) : std::string(api.easy_strerror(o.code));
  return o;
}

}  // namespace

Result<std::map<std::string, std::string>> HttpGetId(const std::string& url) {
  auto api = curl::Load();
  if (!api) return std::unexpected(api.error());
  const curl::Api& c = **api;
  curl::EasyHandle h(c.easy_init(), curl::EasyDeleter{&c});
  if (!h) return Fail("curl: cannot create a handle");
  std::string target = url + "/id";
  c.easy_setopt(h.get(), CURLOPT_URL, target.c_str());
  c.easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  Transfer t;
  Outcome o = Perform(c, h.get(), t);
  if (o.code != CURLE_OK) return std::unexpected(CurlError(c, o));

  auto parsed = ParseJson(std::string_view(reinterpret_cast<const char*>(t.body.data()), t.body.size()));
  if (!parsed) return std::unexpected(parsed.error());
  const Json& doc = *parsed;
  if (!doc.is_object()) return Fail("json: cannot unmarshal " + std::string(doc.type_name()) + " into a map of texts");
  std::map<std::string, std::string> out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it->is_string())
      return Fail("json: cannot unmarshal " + std::string(it->type_name()) + " into map value \"" + it.key() +
                  "\" of type string");
    out[it.key()] = it->get<std::string>();
  }
  return out;
}

Result<Bytes> HttpPostMessage(const std::string& url, const Bytes& msg, int64_t timeoutSeconds) {
  auto api = curl::Load();
  if (!api) return std::unexpected(api.error());
  const curl::Api& c = **api;
  curl::EasyHandle h(c.easy_init(), curl::EasyDeleter{&c});
  if (!h) return Fail("curl: cannot create a handle");
  std::string target = url + "/msg";
  c.easy_setopt(h.get(), CURLOPT_URL, target.c_str());
  c.easy_setopt(h.get(), CURLOPT_POST, 1L);
  c.easy_setopt(h.get(), CURLOPT_POSTFIELDS, msg.data());
  c.easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(msg.size()));
  // "Expect:" with no value stops curl from waiting for a 100-continue on
  // larger bodies, which would only add a round trip.
  HeaderList headers(c.slist_append(nullptr, "Content-Type: application/octet-stream"), SlistDeleter{&c});
  if (!headers) return Fail("curl: cannot build headers");
  curl_slist* more = c.slist_append(headers.get(), "Expect:");
  if (!more) return Fail("curl: cannot build headers");
  c.easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  if (timeoutSeconds > 0) c.easy_setopt(h.get(), CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));

  Transfer t;
  Outcome o = Perform(c, h.get(), t);
  if (o.code == CURLE_OK) return std::move(t.body);
  // Failed before the body started: the request itself failed.
  if (!t.headersDone || o.status == 0) return std::unexpected(CurlError(c, o));
  // The body broke off part-way.
  if (o.status >= 200 && o.status <= 299) return std::move(t.body);
  return std::unexpected(CurlError(c, o));
}

}  // namespace vesk
