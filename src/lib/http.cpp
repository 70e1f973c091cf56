#include "lib/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "lib/util/json.h"

namespace vesk {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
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

Error CurlError(const Outcome& o) {
  return Error(o.error.empty() ? std::string(curl_easy_strerror(o.code)) : o.error);
}

// Runs a prepared handle to completion.
Outcome Perform(CURL* h, Transfer& t) {
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // Signals would be unsafe with several transfers on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The URL is used exactly as built: no "/../" or "//" clean-up.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  Outcome o;
  o.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &o.status);
  if (o.code != CURLE_OK) o.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(o.code));
  return o;
}

}  // namespace

Result<std::map<std::string, std::string>> HttpGetId(const std::string& url) {
  GlobalInit();
  EasyHandle h(curl_easy_init());
  if (!h) return Fail("curl: cannot create a handle");
  std::string target = url + "/id";
  curl_easy_setopt(h.get(), CURLOPT_URL, target.c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  Transfer t;
  Outcome o = Perform(h.get(), t);
  if (o.code != CURLE_OK) return std::unexpected(CurlError(o));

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
  GlobalInit();
  EasyHandle h(curl_easy_init());
  if (!h) return Fail("curl: cannot create a handle");
  std::string target = url + "/msg";
  curl_easy_setopt(h.get(), CURLOPT_URL, target.c_str());
  curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, msg.data());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(msg.size()));
  // "Expect:" with no value stops curl from waiting for a 100-continue on
  // larger bodies, which would only add a round trip.
  HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/octet-stream"));
  if (!headers) return Fail("curl: cannot build headers");
  curl_slist* more = curl_slist_append(headers.get(), "Expect:");
  if (!more) return Fail("curl: cannot build headers");
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  if (timeoutSeconds > 0) curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));

  Transfer t;
  Outcome o = Perform(h.get(), t);
  if (o.code == CURLE_OK) return std::move(t.body);
  // Failed before the body started: the request itself failed.
  if (!t.headersDone || o.status == 0) return std::unexpected(CurlError(o));
  // The body broke off part-way.
  if (o.status >= 200 && o.status <= 299) return std::move(t.body);
  return std::unexpected(CurlError(o));
}

}  // namespace vesk
