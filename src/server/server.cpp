#include "server/server.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>

#include "lib/asymcrypt.h"
#include "lib/keypair.h"
#include "lib/lookupproof.h"
#include "lib/pgp/inspect.h"
#include "lib/schema.h"
#include "lib/util/files.h"
#include "lib/util/secure.h"
#include "lib/util/sha.h"
#include "lib/util/time.h"

namespace vesk::server {

namespace {

constexpr const char* kKeyFile = "server_key.json";
constexpr const char* kDbFile = "messages.db";
constexpr auto kLongPollMargin = std::chrono::milliseconds(500);
constexpr auto kHangUpCheck = std::chrono::seconds(1);

std::unexpected<Refusal> Refuse(std::string text, int status = 400, RefusalKind kind = RefusalKind::kRefused,
                                int64_t retryAfter = 0) {
  return std::unexpected(Refusal{status, std::move(text), kind, retryAfter});
}

Reply TextReply(int status, std::string text, RefusalKind kind = RefusalKind::kRefused, int64_t retryAfter = 0) {
  return Reply::Refused(Refusal{status, std::move(text), kind, retryAfter});
}

// Fetching an invitation (step 2) or asking for an answer (step 4) changes
// nothing here, and an answer (step 3) is kept once: the same answer again
// finds itself kept, a different one is refused. So a repeat needs no replay
// check and is answered as the first was (a client that lost the reply
// learns what became of its request).
bool Repeatable(const vesklib::ToServerMessage& request) {
  if (request.messages_size() > 0 || request.pull_request_size() > 0 || !request.has_invitation()) return false;
  int32_t step = request.invitation().step();
  return step >= 2 && step <= 4;
}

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

// What a poll proves for each lookup key it names, in request order (Process
// has made sure that it names each key once).
struct KeyProof {
  std::string key;
  std::string identity;  // the key's fingerprint; empty for a text that is no key
  LookupProof proof = LookupProof::kMissing;
};
std::vector<KeyProof> JudgePollKeys(const vesklib::ToServerMessage& request,
                                    const std::vector<std::string>& identities, std::string_view serverKey,
                                    int64_t now, int64_t window) {
  std::vector<KeyProof> keys;
  for (int i = 0; i < request.pull_request_size(); ++i) {
    const auto& pr = request.pull_request(i);
    if (pr.lookup_key().empty()) continue;
    keys.push_back(KeyProof{pr.lookup_key(), identities[i],
                            CheckLookupProof(pr.lookup_key(), pr.send_timestamp(), pr.lookup_signature(),
                                             serverKey, now, window)});
  }
  return keys;
}

// The identity of each lookup key a poll names (its fingerprint, or empty
// for a text that is no key), or the refusal of a poll that names one key
// twice: two namings could carry two verdicts for it.
std::expected<std::vector<std::string>, Refusal> PollIdentities(const vesklib::ToServerMessage& request) {
  std::vector<std::string> identities;
  std::set<std::string> fingerprints, texts;
  for (const auto& pr : request.pull_request()) {
    if (pr.lookup_key().empty()) {
      identities.emplace_back();
      continue;
    }
    auto id = KeyIdentity(pr.lookup_key());
    bool again = id ? !fingerprints.insert(*id).second : !texts.insert(pr.lookup_key()).second;
    if (again) return Refuse("bad request: the poll names a lookup key twice");
    identities.push_back(id ? *id : std::string());
  }
  return identities;
}

}  // namespace

std::string_view RefusalKindName(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::kClock:
      return "clock";
    case RefusalKind::kRateLimited:
      return "rate-limited";
    case RefusalKind::kTooLarge:
      return "too-large";
    case RefusalKind::kFull:
      return "full";
    case RefusalKind::kReplayed:
      return "replayed";
    case RefusalKind::kRefused:
      break;
  }
  return "refused";
}

Reply Reply::Refused(const Refusal& r) {
  return Reply{r.status, "text/plain", r.text + "\n", r.kind, r.retryAfter};
}

std::optional<Refusal> ClockRefusal(int64_t dated, int64_t now, int64_t window) {
  int64_t ahead = dated - now;
  if (ahead >= -window && ahead <= window) return std::nullopt;
  std::string text = "clock: request dated " + std::to_string(ahead > 0 ? ahead : -ahead) + " s " +
                     (ahead > 0 ? "ahead of" : "behind") + " the server's clock (window " + std::to_string(window) +
                     " s)";
  return Refusal{403, std::move(text), RefusalKind::kClock};
}

std::string HttpDate(int64_t unixSeconds) {
  // Fixed English names: the locale must not change the header.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

void Log(const std::string& line) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
}

Result<std::unique_ptr<MessageServer>> MessageServer::Open(Options options) {
  if (options.dataDir.empty()) return Fail("server: no data folder");
  if (auto st = MkdirAll(options.dataDir, 0700); !st) return std::unexpected(st.error());
  auto kp = LoadOrMakeKey(options.dataDir);
  if (!kp) return std::unexpected(kp.error());
  if (!options.clock) options.clock = [] { return UnixNow(); };
  auto store = Store::Open(JoinPath(options.dataDir, kDbFile), options.clock());
  if (!store) return std::unexpected(store.error());
  std::unique_ptr<MessageServer> s(
      new MessageServer(std::move(options), kp->Public, kp->Private, std::move(*store)));
  Wipe(kp->Private);
  if (auto st = s->Purge(); !st) return std::unexpected(st.error());
  auto seen = s->store_->RememberedRequests(s->Now());
  if (!seen) return std::unexpected(seen.error());
  for (const auto& [digest, expires] : *seen) s->replays_.Restore(std::string(digest.begin(), digest.end()), expires);
  return s;
}

int64_t MessageServer::Now() const { return options_.clock(); }

Status MessageServer::Purge() {
  const int64_t now = Now();
  return store_->Purge(now, now - options_.bindingExpirySeconds);
}

std::string MessageServer::IdDocument() const {
  nlohmann::ordered_json doc;
  doc["publicKey"] = publicKey_;
  doc["name"] = options_.name;
  doc["description"] = options_.description;
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Reply MessageServer::HandleMessage(std::string_view body, const std::string& address, const HungUp& hungUp) {
  vesklib::PackedServerMessage envelope;
  if (!Decode(body, envelope)) return TextReply(400, "bad request: not a sealed message");
  if (envelope.from().empty()) return TextReply(400, "bad request: envelope has no sender key");
  if (envelope.payload().empty() || envelope.signature().empty())
    return TextReply(400, "bad request: envelope has no payload or no signature");
  // Judged before opening: the OpenPGP layer would refuse a signature dated
  // in its future with no word of why. Beyond the window the replay guard
  // may have forgotten the request, so it must be refused here.
  const auto* sig = reinterpret_cast<const uint8_t*>(envelope.signature().data());
  auto created = pgp::SignatureCreationTime(sig, envelope.signature().size());
  if (!created) return TextReply(400, "bad request: envelope signature carries no creation time");
  if (auto late = ClockRefusal(*created, Now(), options_.freshnessSeconds)) return Reply::Refused(*late);
  // The signer is known by its primary key, not by the text that carries it:
  // one text holding one key, so the key that checks the signature is that one.
  auto signer = KeyIdentity(envelope.from());
  if (!signer) return TextReply(400, "bad request: envelope sender key is not one OpenPGP public key");
  auto plain = AsymDecryptAndCheck(privateKey_, envelope.from(), ToBytes(envelope.payload()),
                                   ToBytes(envelope.signature()));
  if (!plain) return TextReply(400, "bad request: envelope does not open with this server's key and its sender's signature");
  vesklib::ToServerMessage request;
  auto decoded = Decode(*plain, request);
  // A request is what it means once opened: its signer and the octets the
  // signature covers. Anyone on the path can re-frame the packets of the
  // envelope, its signature or the sender's key text; nobody but the sender
  // can change those octets. (vesk's polls carry a nonce in their receipt,
  // so no two are alike.)
  Bytes seen = ToBytes(*signer);
  seen.push_back(0);
  seen.insert(seen.end(), plain->begin(), plain->end());
  Wipe(plain->data(), plain->size());
  if (!decoded) return TextReply(400, "bad request: not a request");
  if (auto fresh = CheckFresh(request); !fresh) {
    Wipe(seen.data(), seen.size());
    return Reply::Refused(fresh.error());
  }
  if (Repeatable(request)) {
    Wipe(seen.data(), seen.size());
    return Answer(request, envelope.from(), address, hungUp);
  }
  Bytes digest = Sha256(seen);
  Wipe(seen.data(), seen.size());
  std::string key(digest.begin(), digest.end());
  const int64_t now = Now();
  switch (replays_.Reserve(key, now)) {
    case ReplayGuard::Verdict::kFresh:
      break;
    case ReplayGuard::Verdict::kReplayed:
      return TextReply(409, "replayed request: refused", RefusalKind::kReplayed);
    case ReplayGuard::Verdict::kFull:
      return TextReply(503, "server busy", RefusalKind::kFull, kRetryAfterSeconds);
  }
  // Recorded before anything changes, so that no restart lets it in twice.
  if (auto st = store_->RememberRequest(digest, replays_.ExpiryFor(now)); !st) {
    replays_.Forget(key);
    Log("request not recorded: " + st.error().text());
    return TextReply(500, "internal error: store");
  }
  Reply r = Answer(request, envelope.from(), address, hungUp);
  if (r.status != 200) {
    // A refused request may be sent again.
    replays_.Forget(key);
    if (auto st = store_->ForgetRequest(digest); !st) Log("refused request not forgotten: " + st.error().text());
    return r;
  }
  // Answers that changed nothing wrote nothing that made the record durable.
  if (auto st = store_->Flush(); !st) {
    Log("request record not synced: " + st.error().text());
    return TextReply(500, "internal error: store");
  }
  return r;
}

MessageServer::Step MessageServer::CheckFresh(const vesklib::ToServerMessage& request) const {
  int64_t now = Now();
  for (const auto& pr : request.pull_request()) {
    if (auto off = ClockRefusal(pr.send_timestamp(), now, options_.freshnessSeconds))
      return std::unexpected(std::move(*off));
  }
  return {};
}

Reply MessageServer::Answer(const vesklib::ToServerMessage& request, const std::string& replyKey,
                            const std::string& address, const HungUp& hungUp) {
  auto processed = Process(request, replyKey, address, hungUp);
  if (!processed) return Reply::Refused(processed.error());
  auto sealed = Seal(processed->answer, replyKey);
  if (!sealed) {
    // Whatever the answer would have carried stays collectable.
    (void)store_->Release(processed->claim);
    return TextReply(400, "bad request: cannot seal an answer to the sender's key");
  }
  // Bound only now that the poll is served.
  if (auto bound = MakeBindings(processed->binding, address); !bound) {
    (void)store_->Release(processed->claim);
    return Reply::Refused(bound.error());
  }
  if (auto st = store_->Finish(processed->claim); !st) {
    Log("answer not settled: " + st.error().text());
    return TextReply(500, "internal error: store");
  }
  return Reply{200, "application/octet-stream", std::move(*sealed), std::nullopt, 0};
}

Result<std::string> MessageServer::Seal(const vesklib::FromServerMessage& answer, const std::string& replyKey) {
  auto plain = Encode(answer);
  if (!plain) return std::unexpected(plain.error());
  auto sealed = AsymEncryptAndSign(replyKey, privateKey_, *plain);
  if (!sealed) return std::unexpected(sealed.error());
  vesklib::PackedServerMessage envelope;
  envelope.set_from(publicKey_);
  envelope.set_payload(ToString(sealed->Data));
  envelope.set_signature(ToString(sealed->Signature));
  auto out = Encode(envelope);
  if (!out) return std::unexpected(out.error());
  return ToString(*out);
}

std::expected<MessageServer::Processed, Refusal> MessageServer::Process(const vesklib::ToServerMessage& request,
                                                                         const std::string& replyKey,
                                                                         const std::string& address,
                                                                         const HungUp& hungUp) {
  Processed out;
  // Check everything before changing anything.
  for (const auto& m : request.messages())
    if (m.destination().empty()) return Refuse("bad request: message without destination");
  if (static_cast<size_t>(request.pull_request_size()) > options_.maxPollKeys)
    return Refuse("bad request: a poll names at most " + std::to_string(options_.maxPollKeys) + " lookup keys");
  auto identities = PollIdentities(request);
  if (!identities) return std::unexpected(identities.error());
  if (request.has_invitation()) {
    int32_t step = request.invitation().step();
    if (step < 1 || step > 4) return Refuse("bad request: unknown invitation step");
  }
  if (auto st = FileMessages(request, out.answer); !st) return std::unexpected(st.error());
  if (request.has_invitation()) {
    if (auto r = HandleInvitation(request.invitation(), address, out.answer); !r) return std::unexpected(r.error());
  }
  if (request.pull_request_size() > 0) {
    auto claim = Collect(request, *identities, replyKey, address, hungUp, out.binding);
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
      inv->set_payload(ToString(out.claim.answer->payload));
    }
    if (out.claim.awaiting && !out.claim.empty()) out.answer.set_receipt_token(out.claim.token);
  }
  return out;
}

bool MessageServer::HasRoom() const {
  if (options_.minFreeDiskBytes == 0) return true;
  struct statvfs fs {};
  if (::statvfs(options_.dataDir.c_str(), &fs) != 0) return true;  // the insert will tell
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize >= options_.minFreeDiskBytes;
}

MessageServer::Step MessageServer::FileMessages(const vesklib::ToServerMessage& request,
                                                vesklib::FromServerMessage& answer) {
  if (request.messages_size() == 0) return {};
  // Space is kept back so that polls, which need a little to settle, still
  // drain what is stored.
  if (!HasRoom()) {
    Log("data disk nearly full: refusing posts until there is room");
    return Refuse("server cannot store messages now: its disk is full", 507, RefusalKind::kFull, kRetryAfterSeconds);
  }
  std::vector<std::pair<std::string, Bytes>> batch;
  batch.reserve(request.messages_size());
  for (const auto& m : request.messages()) {
    auto body = Encode(m);
    if (!body) return Refuse("bad request: message does not encode");
    batch.emplace_back(m.destination(), std::move(*body));
  }
  Quota quota{options_.quotaMessages, options_.quotaBytes};
  if (auto st = store_->PutMessages(batch, Now(), quota); !st) {
    if (st.error().is(ErrorKind::kLimit))
      return Refuse("quota exceeded: the destination holds " + std::to_string(options_.quotaMessages) +
                        " messages or " + std::to_string(options_.quotaBytes) + " bytes at most",
                    507, RefusalKind::kFull, kRetryAfterSeconds);
    Log("messages not stored: " + st.error().text());
    return Refuse("internal error: store", 500);
  }
  for (const auto& [destination, _] : batch) waiters_.Wake(destination);
  answer.set_uuid_ack(request.uuid());
  // Ties the answer to this post for the client (docs/answer-tie.md).
  answer.set_request_uuid(request.uuid());
  return {};
}

std::expected<std::vector<std::string>, Refusal> MessageServer::ProvenKeys(
    const vesklib::ToServerMessage& request, const std::vector<std::string>& identities, const std::string& address,
    Binding& binding) {
  const int64_t now = Now();
  std::vector<KeyProof> judged = JudgePollKeys(request, identities, publicKey_, now, options_.freshnessSeconds);
  std::vector<std::string> named;
  for (const auto& k : judged)
    if (!k.identity.empty()) named.push_back(k.identity);
  auto bound = store_->BoundAmong(named);
  if (!bound) {
    Log("poll not served: " + bound.error().text());
    return Refuse("internal error: store", 500);
  }
  std::vector<std::string> keys;
  std::string unproven;  // why the first bound key that did not prove itself was left out
  size_t left = 0;
  for (const auto& k : judged) {
    const auto found = k.identity.empty() ? bound->end() : bound->find(k.identity);
    const bool isBound = found != bound->end();
    if (k.proof == LookupProof::kValid) {
      // A text the packet reader cannot name (RNP reads more forms) is
      // served but never bound: it holds only what was sent to that text.
      // A key bound already is written again only for its daily mark of use.
      if (!k.identity.empty() && (!isBound || Store::UseMarkDue(found->second, now))) {
        binding.fingerprints.push_back(k.identity);
        if (!isBound) ++binding.fresh;
      }
    } else if (isBound) {
      if (left++ == 0) unproven = LookupProofName(k.proof);
      continue;
    }
    keys.push_back(k.key);
  }
  if (left > 0) {
    // Whoever knows a bound key but not its private half gets nothing for it:
    // no messages, no answer, no receipt, no long-poll slot.
    const std::string why = "lookup key bound to its owner's signature and the poll's signature is " + unproven;
    Log("poll from " + (address.empty() ? std::string("(unknown)") : address) + ": " + std::to_string(left) +
        " of " + std::to_string(judged.size()) + " keys left out: " + why);
    if (keys.empty()) return Refuse("poll refused: " + why, 403);
  }
  if (binding.fresh > 0 && !HasRoom()) {
    Log("data disk nearly full: refusing new lookup key bindings until there is room");
    return Refuse("server cannot bind lookup keys now: its disk is full", 507, RefusalKind::kFull,
                  kRetryAfterSeconds);
  }
  return keys;
}

MessageServer::Step MessageServer::MakeBindings(Binding& binding, const std::string& address) {
  if (binding.made || binding.fingerprints.empty()) return {};
  auto made = store_->Bind(binding.fingerprints, address, Now(),
                           BindLimits{options_.bindingsPerAddress, options_.maxBindings});
  if (!made) {
    Log("lookup keys not bound: " + made.error().text());
    return Refuse("internal error: store", 500);
  }
  switch (*made) {
    case Store::BindVerdict::kBound:
      binding.made = true;
      return {};
    case Store::BindVerdict::kAddressFull:
      return Refuse("too many lookup keys bound from this address", 429, RefusalKind::kRateLimited,
                    kRetryAfterSeconds);
    case Store::BindVerdict::kFull:
      break;
  }
  Log("bound lookup keys at their limit: refusing new bindings");
  return Refuse("server holds as many bound lookup keys as it may", 507, RefusalKind::kFull, kRetryAfterSeconds);
}

std::expected<Claim, Refusal> MessageServer::Collect(const vesklib::ToServerMessage& request,
                                                     const std::vector<std::string>& identities,
                                                     const std::string& replyKey, const std::string& address,
                                                     const HungUp& hungUp, Binding& binding) {
  auto proven = ProvenKeys(request, identities, address, binding);
  if (!proven) return std::unexpected(proven.error());
  std::vector<std::string> keys = std::move(*proven);
  if (keys.empty()) return Claim{};
  Receipt receipt{request.has_receipt(), request.receipt().stored()};
  int64_t hold = std::min<int64_t>(request.timeout(), options_.maxHoldSeconds);
  std::unique_ptr<Waiters::Ticket> ticket;
  if (hold > 0) {
    // Registered before the first look, so a message stored in between still wakes us.
    Waiters::Refused why = Waiters::Refused::kNone;
    ticket = waiters_.Register(keys, address, &why);
    if (!ticket) {
      switch (why) {
        case Waiters::Refused::kClosed:
          return Refuse("server stopping", 503, RefusalKind::kFull);
        // A slot frees when a held poll ends, which the server cannot foresee.
        case Waiters::Refused::kKeyFull:
          return Refuse("too many long polls for this lookup key", 429, RefusalKind::kRateLimited,
                        kRetryAfterSeconds);
        case Waiters::Refused::kAddressFull:
          return Refuse("too many long polls from this address", 429, RefusalKind::kRateLimited,
                        kRetryAfterSeconds);
        default:
          return Refuse("too many long polls", 503, RefusalKind::kFull, kRetryAfterSeconds);
      }
    }
    // A held poll binds before it waits (an owner's key must not wait
    // unbound for an hour), so first make sure its answer can be sealed.
    if (binding.fresh > 0 && !Seal(vesklib::FromServerMessage(), replyKey))
      return Refuse("bad request: cannot seal an answer to the sender's key");
    if (auto bound = MakeBindings(binding, address); !bound) return std::unexpected(bound.error());
  }
  // Clients wait for the answer exactly as long as they ask us to hold, so an
  // empty answer goes out a little early: one sent at the very end would meet
  // a client that already gave up, along with any message it carried.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int64_t>(hold, 0)) -
                  kLongPollMargin;
  for (;;) {
    auto claim = store_->ClaimFor(keys, options_.maxAnswerBytes, Now(), receipt);
    if (!claim) {
      Log("poll not served: " + claim.error().text());
      return Refuse("internal error: store", 500);
    }
    receipt.settle = false;  // settled once
    if (!claim->empty() || !ticket || waiters_.closed()) return std::move(*claim);
    // Until woken, looking at the connection now and then: a client that
    // gave up (a follower stopped, a link dropped) frees its worker and slot,
    // and takes nothing, which would wait for its next poll, minutes away.
    for (bool woken = false; !woken;) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return Claim{};
      woken = ticket->WaitUntil(hungUp ? std::min(deadline, now + kHangUpCheck) : deadline);
      if (hungUp && hungUp()) return Claim{};
    }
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
