// Shared pieces of the server tests: a message server run in-process on a
// free port with its own data folder, and a client that talks to it through
// the real envelope and transport code.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "lib/client/server.h"
#include "lib/client/servermessage.h"
#include "lib/gzip.h"
#include "lib/http.h"
#include "lib/keypair.h"
#include "lib/schema.h"
#include "lib/util/random.h"
#include "lib/util/time.h"
#include "server/server.h"

namespace vesk::server::testing {

// A fresh folder below the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() / ("vesk-server-test-" + RandomAlphanumeric(12));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  std::string Sub(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Where the tests' clock starts: the real time, since the server judges the
// date requests are signed with (the wall clock's) against its own clock.
// A test that moves its clock far widens the server's freshness window.
inline const int64_t kFakeEpoch = UnixNow();

// A clock the tests move by hand.
struct FakeClock {
  std::atomic<int64_t> now{kFakeEpoch};
  std::function<int64_t()> Fn() {
    return [this] { return now.load(); };
  }
};

// MessageServer serving on 127.0.0.1 in a thread of its own.
class RunningServer {
 public:
  explicit RunningServer(Options options) {
    auto s = MessageServer::Open(std::move(options));
    if (!s) throw std::runtime_error(s.error().text());
    server_ = std::move(*s);
    auto port = server_->Bind();
    if (!port) throw std::runtime_error(port.error().text());
    url_ = "http://127.0.0.1:" + std::to_string(*port);
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~RunningServer() {
    server_->Stop();
    thread_.join();
  }
  MessageServer& server() { return *server_; }
  const std::string& url() const { return url_; }

 private:
  std::unique_ptr<MessageServer> server_;
  std::string url_;
  std::thread thread_;
};

// An HTTP status, headers (names in lower case) and body, for requests the
// client code would never send.
struct RawAnswer {
  long status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  // The header's value; "(none)" when absent.
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "(none)" : it->second;
  }
};
inline size_t CollectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
inline size_t CollectHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    auto& headers = *static_cast<std::map<std::string, std::string>*>(out);
    // A repeated header shows as its values joined, so a test sees it twice.
    auto [it, fresh] = headers.try_emplace(name, value);
    if (!fresh) it->second += " | " + value;
  }
  return size * n;
}
inline RawAnswer Raw(const std::string& method, const std::string& url, const std::string& body = "") {
  RawAnswer a;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &a.headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_cleanup(h);
  return a;
}

// A client's record of the server, filled as the client does it: its own key
// pair and the server key from /id.
inline client::Server ClientFor(const std::string& url) {
  auto s = client::CreateServerFromUrl(url);
  if (!s) throw std::runtime_error(s.error().text());
  auto id = HttpGetId(url);
  if (!id) throw std::runtime_error(id.error().text());
  s->PublicKey = (*id)["publicKey"];
  return *s;
}

// Seals, posts and opens one request.
inline Result<vesklib::FromServerMessage> Exchange(const client::Server& s, const vesklib::ToServerMessage& req,
                                                   int64_t timeout = 30) {
  auto sealed = client::ProcessOutboundMessage(s, req);
  if (!sealed) return std::unexpected(sealed.error());
  auto body = HttpPostMessage(s.Url, *sealed, timeout);
  if (!body) return std::unexpected(body.error());
  return client::ProcessInboundServerResponse(s, *body);
}

inline vesklib::PackedUserMessage UserMessageFor(const std::string& destination, const std::string& payload) {
  vesklib::PackedUserMessage m;
  m.set_destination(destination);
  m.set_payload(payload);
  m.set_signature("sig-" + payload);
  return m;
}

// A poll stamped at `at`; the fresh uuid keeps two polls for the same keys
// in one second apart (the server refuses a request it has seen).
inline vesklib::ToServerMessage Poll(const std::vector<std::string>& keys, int64_t timeout = 0,
                                     int64_t at = kFakeEpoch) {
  vesklib::ToServerMessage req;
  for (const auto& k : keys) {
    auto* pr = req.add_pull_request();
    pr->set_lookup_key(k);
    pr->set_send_timestamp(at);
  }
  req.set_timeout(timeout);
  req.set_uuid(NewUuid());
  return req;
}

// A poll from a client that confirms what it stored: `stored` is the token
// of the last answer it kept.
inline vesklib::ToServerMessage ConfirmingPoll(const std::vector<std::string>& keys, uint64_t stored,
                                               int64_t at = kFakeEpoch) {
  auto req = Poll(keys, 0, at);
  req.mutable_receipt()->set_stored(stored);
  return req;
}

// The compact form of an invitation payload, as step 1 posts it.
inline std::string CompactInvitation(const std::string& uuid, const std::string& tempKey) {
  vesklib::InvitationInitPayload p;
  p.set_uuid(uuid);
  p.set_name("alice");
  p.set_public_key(tempKey);
  p.set_invitation_message("I'm your friend !");
  auto enc = Encode(p);
  auto gz = Gzip(*enc);
  return std::string(gz->begin(), gz->end());
}

}  // namespace vesk::server::testing
