// The server-mediated invitation: one function per step of the exchange.
#include <algorithm>

#include "lib/gzip.h"
#include "lib/schema.h"
#include "lib/util/sha.h"
#include "server/server.h"

namespace vesk::server {

namespace {

std::unexpected<Refusal> Refuse(std::string text, int status = 400, RefusalKind kind = RefusalKind::kRefused,
                                int64_t retryAfter = 0) {
  return std::unexpected(Refusal{status, std::move(text), kind, retryAfter});
}

}  // namespace

MessageServer::Step MessageServer::HandleInvitation(const vesklib::Invitation& inv, const std::string& address,
                                                    vesklib::FromServerMessage& answer) {
  switch (inv.step()) {
    case 1:
      return PostInvitation(inv, *answer.mutable_invitation());
    case 2:
      return FetchInvitation(inv, address, answer);
    case 3:
      return PostAnswer(inv, *answer.mutable_invitation());
    case 4:
      return AskForAnswer(inv, answer);
  }
  return Refuse("bad request: unknown invitation step");
}

// Step 1: keep the initiator's payload under a fresh short code.
MessageServer::Step MessageServer::PostInvitation(const vesklib::Invitation& inv, vesklib::Invitation& out) {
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
  int64_t now = Now();
  int64_t expires = now + std::min<int64_t>(inv.timeout(), kMaxInvitationSeconds);
  auto code = store_->PutInvitation(static_cast<size_t>(inv.shortcode_len()), payload.uuid(), payload.public_key(),
                                    Sha256(inv.password()), ToBytes(inv.payload()), expires, now);
  if (!code) {
    if (code.error().is(ErrorKind::kLimit)) return Refuse("no free short code of that length", 503, RefusalKind::kFull);
    Log("invitation not kept: " + code.error().text());
    return Refuse("internal error: store", 500);
  }
  out.set_step(1);
  out.set_shortcode(*code);
  out.set_expiry(expires);
  return {};
}

// Step 2: hand the payload to every fetch with the right code and password
// until the invitation is answered (a fetch whose answer was lost on the way
// may be made again). Fetches are rationed per address, so codes cannot be
// guessed at speed.
MessageServer::Step MessageServer::FetchInvitation(const vesklib::Invitation& inv, const std::string& address,
                                                   vesklib::FromServerMessage& answer) {
  if (inv.shortcode().empty()) return Refuse("bad request: no short code");
  int64_t retryAfter = 0;
  switch (invitationFetches_.Take(address, &retryAfter)) {
    case RateLimiter::Verdict::kAllowed:
      break;
    case RateLimiter::Verdict::kFirstRefusal:
      Log("too many invitation fetches from " + address + "; refusing them for now");
      [[fallthrough]];
    case RateLimiter::Verdict::kRefused:
      return Refuse("too many invitation fetches from this address; try again later", 429,
                    RefusalKind::kRateLimited, retryAfter);
  }
  auto found = store_->FindInvitation(inv.shortcode(), Sha256(inv.password()), Now());
  if (!found) return Refuse("internal error: store", 500);
  // Unknown code, wrong password and an invitation already answered look the
  // same: an answer without invitation.
  if (!*found) {
    answer.clear_invitation();
    return {};
  }
  auto* out = answer.mutable_invitation();
  out->set_step(2);
  out->set_shortcode((*found)->shortcode);
  out->set_payload(ToString((*found)->payload));
  out->set_expiry((*found)->expires);
  return {};
}

// Step 3: keep the invitee's answer and wake the initiator's polls. The
// first answer stays: a later, different one is refused, the same one again
// is answered as the first was. Once answered, the
// invitation's short code finds nothing.
MessageServer::Step MessageServer::PostAnswer(const vesklib::Invitation& inv, vesklib::Invitation& out) {
  if (inv.uuid().empty() || inv.payload().empty()) return Refuse("bad request: answer without id or payload");
  int64_t now = Now();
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
  auto put = store_->PutAnswer(a);
  if (!put) return Refuse("internal error: store", 500);
  if (*put == Store::AnswerPut::kTaken) return Refuse("invitation already answered", 409);
  if (*put == Store::AnswerPut::kSame) {
    // Answered as the first time, with the expiry given then.
    auto kept = store_->GetAnswer(a.uuid, now);
    if (!kept) return Refuse("internal error: store", 500);
    if (*kept) a.expires = (*kept)->expires;
  }
  if (*put == Store::AnswerPut::kStored && !a.tempKey.empty()) waiters_.Wake(a.tempKey);
  out.set_step(3);
  out.set_uuid(a.uuid);
  out.set_expiry(a.expires);
  return {};
}

// Step 4: the kept answer, by invitation id.
MessageServer::Step MessageServer::AskForAnswer(const vesklib::Invitation& inv, vesklib::FromServerMessage& answer) {
  if (inv.uuid().empty()) return Refuse("bad request: no invitation id");
  auto kept = store_->GetAnswer(inv.uuid(), Now());
  if (!kept) return Refuse("internal error: store", 500);
  if (!*kept) {
    answer.clear_invitation();
    return {};
  }
  auto* out = answer.mutable_invitation();
  out->set_step(3);
  out->set_uuid((*kept)->uuid);
  out->set_from((*kept)->from);
  out->set_payload(ToString((*kept)->payload));
  out->set_expiry((*kept)->expires);
  return {};
}

}  // namespace vesk::server
