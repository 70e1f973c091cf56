#include "server/server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "lib/asymcrypt.h"
#include "lib/gzip.h"
#include "lib/keypair.h"
#include "lib/schema.h"
#include "lib/util/files.h"
#include "lib/util/secure.h"
#include "lib/util/sha.h"
#include "lib/util/time.h"
#include "server/http_library.h"

namespace vesk::server {

namespace {

constexpr const char* kKeyFile = "server_key.json";
constexpr const char* kDbFile = "messages.db";
constexpr auto kLongPollMargin = std::chrono::milliseconds(500);
constexpr int kListenBacklog = 512;

std::unexpected<Refusal> Refuse(std::string text, int status = 400) {
  return std::unexpected(Refusal{status, std::move(text)});
}

Reply TextReply(int status, std::string text) { return Reply{status, "text/plain", std::move(text) + "\n"}; }

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

Result<KeyPair> LoadOrMakeKey(const std::string& dir) {
  std::string path = JoinPath(dir, kKeyFile);
  if (FileExists(path)) {
    auto text = ReadFileString(path);
    if (!text) return std::unexpected(text.error());
    auto json = ParseJson(*text);
    Wipe(*text);
    if (!json) return Fail("server key " + path, json.error());
    auto kp = KeyPairFromJson(*json);
    if (!kp) return Fail("server key " + path, kp.error());
    if (kp->Public.empty() || kp->Private.empty()) return Fail("server key " + path + ": incomplete key pair");
    return kp;
  }
  auto kp = NewKeyPair();
  if (!kp) return Fail("server key", kp.error());
  std::string text = KeyPairToJson(*kp).dump();
  auto st = WriteFileAtomic(path, text, 0600, true);
  Wipe(text);
  if (!st) return std::unexpected(st.error());
  return kp;
}

// The lookup keys of a poll, each once, in request order.
std::vector<std::string> PollKeys(const vesklib::ToServerMessage& request) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const auto& pr : request.pull_request()) {
    if (pr.lookup_key().empty() || !seen.insert(pr.lookup_key()).second) continue;
    keys.push_back(pr.lookup_key());
  }
  return keys;
}

}  // namespace

struct MessageServer::Http {
  httplib::Server svr;
  int listenFd = -1;
  std::thread purger;
};

Result<std::unique_ptr<MessageServer>> MessageServer::Open(Options options) {
  if (options.dataDir.empty()) return Fail("server: no data folder");
  if (auto st = MkdirAll(options.dataDir, 0700); !st) return std::unexpected(st.error());
  auto kp = LoadOrMakeKey(options.dataDir);
  if (!kp) return std::unexpected(kp.error());
  auto store = Store::Open(JoinPath(options.dataDir, kDbFile));
  if (!store) return std::unexpected(store.error());
  if (!options.clock) options.clock = [] { return UnixNow(); };
  std::unique_ptr<MessageServer> s(
      new MessageServer(std::move(options), kp->Public, kp->Private, std::move(*store)));
  Wipe(kp->Private);
  if (auto st = s->store_->Purge(s->Now()); !st) return std::unexpected(st.error());
  return s;
}

MessageServer::MessageServer(Options options, std::string publicKey, std::string privateKey,
                             std::unique_ptr<Store> store)
    : options_(std::move(options)),
      publicKey_(std::move(publicKey)),
      privateKey_(std::move(privateKey)),
      store_(std::move(store)),
      waiters_(options_.maxLongPolls) {}

MessageServer::~MessageServer() {
  Stop();
  if (http_ && http_->purger.joinable()) http_->purger.join();
  Wipe(privateKey_);
}

int64_t MessageServer::Now() const { return options_.clock(); }

std::string MessageServer::IdDocument() const {
  nlohmann::ordered_json doc;
  doc["publicKey"] = publicKey_;
  doc["name"] = options_.name;
  doc["description"] = options_.description;
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Reply MessageServer::HandleMessage(std::string_view body) {
  vesklib::PackedServerMessage envelope;
  if (!Decode(body, envelope)) return TextReply(400, "bad request: not a sealed message");
  if (envelope.from().empty()) return TextReply(400, "bad request: envelope has no sender key");
  if (envelope.payload().empty() || envelope.signature().empty())
    return TextReply(400, "bad request: envelope has no payload or no signature");
  auto plain = AsymDecryptAndCheck(privateKey_, envelope.from(), ToBytes(envelope.payload()),
                                   ToBytes(envelope.signature()));
  if (!plain) return TextReply(400, "bad request: envelope does not open with this server's key and its sender's signature");
  vesklib::ToServerMessage request;
  auto decoded = Decode(*plain, request);
  Wipe(plain->data(), plain->size());
  if (!decoded) return TextReply(400, "bad request: not a request");
  return Answer(request, envelope.from());
}

Reply MessageServer::Answer(const vesklib::ToServerMessage& request, const std::string& replyKey) {
  auto processed = Process(request);
  if (!processed) return TextReply(processed.error().status, processed.error().text);
  auto sealed = Seal(processed->answer, replyKey);
  if (!sealed) {
    // Whatever the answer would have carried stays collectable.
    (void)store_->Release(processed->claim);
    return TextReply(400, "bad request: cannot seal an answer to the sender's key");
  }
  if (auto st = store_->Finish(processed->claim); !st) return TextReply(500, "internal error: store");
  return Reply{200, "application/octet-stream", std::move(*sealed)};
}

Result<std::string> MessageServer::Seal(const vesklib::FromServerMessage& answer, const std::string& replyKey) {
  auto plain = Encode(answer);
  if (!plain) return std::unexpected(plain.error());
  auto sealed = AsymEncryptAndSign(replyKey, privateKey_, *plain);
  if (!sealed) return std::unexpected(sealed.error());
  vesklib::PackedServerMessage envelope;
  envelope.set_from(publicKey_);
  envelope.set_payload(AsString(sealed->Data));
  envelope.set_signature(AsString(sealed->Signature));
  auto out = Encode(envelope);
  if (!out) return std::unexpected(out.error());
  return AsString(*out);
}

std::expected<MessageServer::Processed, Refusal> MessageServer::Process(const vesklib::ToServerMessage& request) {
  Processed out;
  int64_t now = Now();

  // Check everything before changing anything.
  for (const auto& m : request.messages())
    if (m.destination().empty()) return Refuse("bad request: message without destination");
  if (request.has_invitation()) {
    int32_t step = request.invitation().step();
    if (step < 1 || step > 4) return Refuse("bad request: unknown invitation step");
  }

  if (request.messages_size() > 0) {
    std::vector<std::pair<std::string, Bytes>> batch;
    batch.reserve(request.messages_size());
    for (const auto& m : request.messages()) {
      auto body = Encode(m);
      if (!body) return Refuse("bad request: message does not encode");
      batch.emplace_back(m.destination(), std::move(*body));
    }
    if (auto st = store_->PutMessages(batch, now); !st) return Refuse("internal error: store", 500);
    for (const auto& [destination, _] : batch) waiters_.Wake(destination);
    out.answer.set_uuid_ack(request.uuid());
  }

  if (request.has_invitation()) {
    if (auto r = HandleInvitation(request.invitation(), out.answer); !r) return std::unexpected(r.error());
  }

  if (request.pull_request_size() > 0) {
    auto claim = Collect(request);
    if (!claim) return std::unexpected(claim.error());
    out.claim = std::move(*claim);
    for (const auto& body : out.claim.messages) {
      if (!Decode(body, *out.answer.add_chat())) out.answer.mutable_chat()->RemoveLast();
    }
    if (out.claim.answer) {
      auto* inv = out.answer.mutable_invitation();
      inv->set_step(3);
      inv->set_uuid(out.claim.answer->uuid);
      inv->set_from(out.claim.answer->from);
      inv->set_payload(AsString(out.claim.answer->payload));
    }
  }
  return out;
}

std::expected<Claim, Refusal> MessageServer::Collect(const vesklib::ToServerMessage& request) {
  std::vector<std::string> keys = PollKeys(request);
  if (keys.empty()) return Claim{};
  int64_t hold = std::min<int64_t>(request.timeout(), options_.maxHoldSeconds);
  std::unique_ptr<Waiters::Ticket> ticket;
  if (hold > 0) {
    // Registered before the first look, so a message stored in between still wakes us.
    ticket = waiters_.Register(keys);
    if (!ticket) {
      if (waiters_.closed()) return Refuse("server stopping", 503);
      return Refuse("too many long polls", 503);
    }
  }
  // Clients wait for the answer exactly as long as they ask us to hold, so an
  // empty answer goes out a little early: one sent at the very end would meet
  // a client that already gave up, along with any message it carried.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int64_t>(hold, 0)) -
                  kLongPollMargin;
  for (;;) {
    auto claim = store_->ClaimFor(keys, options_.maxBodyBytes, Now());
    if (!claim) return Refuse("internal error: store", 500);
    if (!claim->empty() || !ticket || waiters_.closed()) return std::move(*claim);
    if (!ticket->WaitUntil(deadline) && std::chrono::steady_clock::now() >= deadline) return Claim{};
  }
}

std::expected<void, Refusal> MessageServer::HandleInvitation(const vesklib::Invitation& inv,
                                                              vesklib::FromServerMessage& answer) {
  int64_t now = Now();
  auto* out = answer.mutable_invitation();
  switch (inv.step()) {
    case 1: {
      if (inv.timeout() <= 0) return Refuse("bad request: invitation timeout must be positive");
      if (inv.shortcode_len() < kMinShortcodeLen || inv.shortcode_len() > kMaxShortcodeLen)
        return Refuse("bad request: shortcode_len out of range");
      // The temporary key links the invitee's answer to the initiator's polls.
      auto raw = Gunzip(ToBytes(inv.payload()));
      if (!raw) return Refuse("bad request: invitation payload is not a compact invitation");
      vesklib::InvitationInitPayload payload;
      if (!Decode(*raw, payload)) return Refuse("bad request: invitation payload is not a compact invitation");
      if (payload.uuid().empty() || payload.public_key().empty())
        return Refuse("bad request: invitation payload lacks its id or key");
      int64_t expires = now + std::min<int64_t>(inv.timeout(), kMaxInvitationSeconds);
      auto code = store_->PutInvitation(static_cast<size_t>(inv.shortcode_len()), payload.uuid(),
                                        payload.public_key(), Sha256(inv.password()), ToBytes(inv.payload()),
                                        expires, now);
      if (!code) {
        if (code.error().text() == "no free short code") return Refuse("no free short code of that length", 503);
        return Refuse("internal error: store", 500);
      }
      out->set_step(1);
      out->set_shortcode(*code);
      out->set_expiry(expires);
      return {};
    }
    case 2: {
      if (inv.shortcode().empty()) return Refuse("bad request: no short code");
      auto found = store_->GetInvitation(inv.shortcode(), Sha256(inv.password()), now);
      if (!found) return Refuse("internal error: store", 500);
      // Unknown code and wrong password look the same: an answer without invitation.
      if (!*found) {
        answer.clear_invitation();
        return {};
      }
      out->set_step(2);
      out->set_shortcode((*found)->shortcode);
      out->set_payload(AsString((*found)->payload));
      out->set_expiry((*found)->expires);
      return {};
    }
    case 3: {
      if (inv.uuid().empty() || inv.payload().empty()) return Refuse("bad request: answer without id or payload");
      auto posted = store_->InvitationByUuid(inv.uuid(), now);
      if (!posted) return Refuse("internal error: store", 500);
      StoredAnswer a;
      a.uuid = inv.uuid();
      a.from = inv.from();
      a.payload = ToBytes(inv.payload());
      a.expires = now + kAnswerKeepSeconds;
      if (*posted) {
        a.tempKey = (*posted)->tempKey;
        a.expires = std::max(a.expires, (*posted)->expires);
      }
      if (auto st = store_->PutAnswer(a); !st) return Refuse("internal error: store", 500);
      if (!a.tempKey.empty()) waiters_.Wake(a.tempKey);
      out->set_step(3);
      out->set_uuid(a.uuid);
      out->set_expiry(a.expires);
      return {};
    }
    case 4: {
      if (inv.uuid().empty()) return Refuse("bad request: no invitation id");
      auto kept = store_->GetAnswer(inv.uuid(), now);
      if (!kept) return Refuse("internal error: store", 500);
      if (!*kept) {
        answer.clear_invitation();
        return {};
      }
      out->set_step(3);
      out->set_uuid((*kept)->uuid);
      out->set_from((*kept)->from);
      out->set_payload(AsString((*kept)->payload));
      out->set_expiry((*kept)->expires);
      return {};
    }
  }
  return Refuse("bad request: unknown invitation step");
}

// ---- HTTP ----

Result<int> MessageServer::Bind() {
  if (http_) return Fail("server: already bound");
  http_ = std::make_unique<Http>();
  auto& svr = http_->svr;
  // Every held long poll occupies a thread; keep some free for everything else.
  size_t threads = options_.maxLongPolls + options_.workerThreads;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  svr.set_payload_max_length(options_.maxBodyBytes);
  svr.set_keep_alive_max_count(100);
  // The library's default would let a second server share the port.
  int* fdSlot = &http_->listenFd;
  svr.set_socket_options([fdSlot](int fd) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    *fdSlot = fd;
  });
  svr.Get("/id", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(IdDocument(), "application/json");
  });
  svr.Post("/msg", [this](const httplib::Request& req, httplib::Response& res) {
    Reply r = HandleMessage(req.body);
    res.status = r.status;
    res.set_content(std::move(r.body), r.contentType.c_str());
  });
  // The two paths exist; other methods on them are refused as such.
  auto notAllowed = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_content("method not allowed\n", "text/plain");
  };
  svr.Post("/id", notAllowed);
  svr.Get("/msg", notAllowed);
  svr.Put("/msg", notAllowed);
  svr.Put("/id", notAllowed);
  svr.Delete("/msg", notAllowed);
  svr.Delete("/id", notAllowed);
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    std::string text = res.status == 404   ? "not found"
                       : res.status == 413 ? "request too large"
                       : res.status == 405 ? "method not allowed"
                                           : "bad request";
    res.set_content(text + "\n", "text/plain");
  });
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("internal error\n", "text/plain");
  });

  int port = options_.port;
  if (port == 0) {
    port = svr.bind_to_any_port(options_.host);
    if (port < 0) return Fail("server: cannot listen on " + options_.host);
  } else if (!svr.bind_to_port(options_.host, port)) {
    return Fail("server: cannot listen on " + options_.host + ":" + std::to_string(port));
  }
  // The library listens with a tiny backlog; many clients at once need more.
  if (http_->listenFd >= 0) ::listen(http_->listenFd, kListenBacklog);
  return port;
}

Status MessageServer::Serve() {
  if (!http_) return Fail("server: not bound");
  http_->purger = std::thread([this] { PurgeLoop(); });
  if (!stopping_.load()) http_->svr.listen_after_bind();
  Stop();
  return {};
}

void MessageServer::Stop() {
  stopping_.store(true);
  waiters_.Close();
  {
    std::lock_guard lock(purgeMu_);
  }
  purgeCv_.notify_all();
  if (http_) http_->svr.stop();
}

void MessageServer::PurgeLoop() {
  std::unique_lock lock(purgeMu_);
  while (!stopping_.load()) {
    purgeCv_.wait_for(lock, std::chrono::seconds(60), [this] { return stopping_.load(); });
    if (stopping_.load()) break;
    (void)store_->Purge(Now());
  }
}

Result<std::pair<std::string, int>> ParseListenAddress(std::string_view text) {
  std::string host;
  std::string_view portText;
  if (text.starts_with("[")) {
    size_t close = text.find("]:");
    if (close == std::string_view::npos) return Fail("listen address must be host:port");
    host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Fail("listen address must be host:port");
    host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
  }
  int port = -1;
  auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (host.empty() || portText.empty() || ec != std::errc() || ptr != portText.data() + portText.size() || port < 0 ||
      port > 65535)
    return Fail("listen address must be host:port with a port from 0 to 65535");
  return std::make_pair(host, port);
}

}  // namespace vesk::server
