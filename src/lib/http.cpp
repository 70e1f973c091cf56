#include "lib/http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <memory>
#include <string_view>
#include <utility>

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
  HttpAnswerHeaders headers;  // of the current block; the final one's in the end
};

// The value of "Name: value" when the line's name is `name` (any case).
std::optional<std::string> headerValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
  std::string_view v = line.substr(name.size() + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // A server's header is outside input: a sane length is all we keep.
  return std::string(v.substr(0, 200));
}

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
    t->headers = {};
    size_t sp = line.find(' ');
    t->interim = sp != std::string_view::npos && sp + 1 < line.size() && line[sp + 1] == '1';
  } else if (line == "\r\n" || line == "\n") {
    if (!t->interim) t->headersDone = true;
  } else if (auto v = headerValue(line, "date")) {
    t->headers.date = std::move(*v);
  } else if (auto v = headerValue(line, "retry-after")) {
    t->headers.retryAfter = std::move(*v);
  } else if (auto v = headerValue(line, "vesk-refusal")) {
    t->headers.refusal = std::move(*v);
  }
  return len;
}

// Set once the process stops waiting for answers (AbandonWaitingRequests).
std::atomic<bool> abandoned{false};

// Ends a transfer whose answer has not begun once requests are abandoned; an
// answer already arriving is read to its end, so it is not lost half-way.
thread_local TransferObserver observer;

int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  const auto* t = static_cast<const Transfer*>(user);
  if (observer) observer(static_cast<uint64_t>(ulnow), static_cast<uint64_t>(dlnow));
  return abandoned.load() && !t->headersDone ? 1 : 0;
}

struct Outcome {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string error;
};

Error CurlError(const curl::Api& api, const Outcome& o, ErrorKind kind = ErrorKind::kOther) {
  return Error(kind, o.error.empty() ? std::string(api.easy_strerror(o.code)) : o.error);
}

// No answer at all (nothing listening, name or connection failure, time-out
// before the head) tells the caller the server is unreachable; a body that
// broke off after the head is a plain transport error.
bool NoAnswer(const Transfer& t, const Outcome& o) { return !t.headersDone || o.status == 0; }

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
  api.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  api.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  api.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  Outcome o;
  if (abandoned.load()) {
    o.code = CURLE_ABORTED_BY_CALLBACK;
    o.error = "request abandoned";
    return o;
  }
  o.code = api.easy_perform(h);
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &o.status);
  if (o.code != CURLE_OK) o.error = errbuf[0] ? std::string(errbuf) : std::string(api.easy_strerror(o.code));
  return o;
}

}  // namespace

namespace {

Result<std::map<std::string, std::string>> getId(const std::string& url, HttpAnswerHeaders* headers) {
  auto api = curl::Load();
  if (!api) return Fail(api.error());
  const curl::Api& c = **api;
  curl::EasyHandle h(c.easy_init(), curl::EasyDeleter{&c});
  if (!h) return Fail("curl: cannot create a handle");
  std::string target = url + "/id";
  c.easy_setopt(h.get(), CURLOPT_URL, target.c_str());
  c.easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  Transfer t;
  Outcome o = Perform(c, h.get(), t);
  if (o.code != CURLE_OK)
    return Fail(CurlError(c, o, NoAnswer(t, o) ? ErrorKind::kUnreachable : ErrorKind::kOther));
  if (headers) *headers = t.headers;

  auto parsed = ParseJson(std::string_view(reinterpret_cast<const char*>(t.body.data()), t.body.size()));
  if (!parsed) return Fail(ErrorKind::kDamaged, parsed.error().text());
  const Json& doc = *parsed;
  if (!doc.is_object())
    return Fail(ErrorKind::kDamaged, "json: cannot unmarshal " + std::string(doc.type_name()) + " into a map of texts");
  std::map<std::string, std::string> out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it->is_string())
      return Fail(ErrorKind::kDamaged, "json: cannot unmarshal " + std::string(it->type_name()) +
                                           " into map value \"" + it.key() + "\" of type string");
    out[it.key()] = it->get<std::string>();
  }
  return out;
}

}  // namespace

Result<std::map<std::string, std::string>> HttpGetId(const std::string& url) { return getId(url, nullptr); }

Result<HttpAnswerHeaders> HttpIdHeaders(const std::string& url) {
  HttpAnswerHeaders headers;
  auto doc = getId(url, &headers);
  if (!doc && doc.error().is(ErrorKind::kUnreachable)) return Fail(doc.error());
  return headers;
}

Result<HttpAnswer> HttpPostForAnswer(const std::string& url, const Bytes& msg, int64_t timeoutSeconds) {
  auto api = curl::Load();
  if (!api) return Fail(api.error());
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
  if (o.code == CURLE_OK) return HttpAnswer{o.status, std::move(t.body), std::move(t.headers)};
  // Failed before the body started: the request itself failed.
  if (NoAnswer(t, o)) return Fail(CurlError(c, o, ErrorKind::kUnreachable));
  // The body broke off part-way.
  if (o.status >= 200 && o.status <= 299) return HttpAnswer{o.status, std::move(t.body), std::move(t.headers)};
  return Fail(CurlError(c, o));
}

Result<Bytes> HttpPostMessage(const std::string& url, const Bytes& msg, int64_t timeoutSeconds) {
  auto answer = HttpPostForAnswer(url, msg, timeoutSeconds);
  if (!answer) return Fail(answer.error());
  return std::move(answer->body);
}

TransferObserver ObserveTransfers(TransferObserver f) { return std::exchange(observer, std::move(f)); }

void AbandonWaitingRequests() { abandoned.store(true); }

}  // namespace vesk
