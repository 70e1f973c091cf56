#include "lib/client/exchange.h"

#include <cstdlib>
#include <optional>

#include "lib/asymcrypt.h"
#include "lib/client/servermessage.h"
#include "lib/client/serverkey.h"
#include "lib/http.h"
#include "lib/pgp/inspect.h"
#include "lib/util/time.h"

namespace vesk::client {

namespace {

constexpr size_t kMaxAckIdLength = 128;

std::unexpected<ServerRefusal> refuse(ErrorKind kind, Error cause, long status = 0) {
  ServerRefusal r;
  r.kind = kind;
  r.status = status;
  r.cause = std::move(cause);
  return std::unexpected(std::move(r));
}

bool tooFarApart(const std::optional<int64_t>& aheadBy) {
  return aheadBy && std::llabs(*aheadBy) > ClockAllowance();
}

// When the server's key no longer matches the record, that is the news.
void noteKeyChange(const Server& server, ServerRefusal& r) {
  auto st = CheckServerKey(server);
  if (st || !st.error().is(ErrorKind::kKeyMismatch)) return;
  r.kind = ErrorKind::kKeyMismatch;
  r.cause = st.error();
}

// A request that cannot be sealed: most often the server's key is dated
// further in our future than we allow, which its clock tells.
std::unexpected<ServerRefusal> sealFailure(const Server& server, const Error& cause) {
  ServerRefusal r;
  r.kind = ErrorKind::kUnsealable;
  r.cause = cause;
  if (auto headers = HttpIdHeaders(server.Url)) {
    r.clockAheadBy = ClockAheadBy(*headers, UnixNow());
    if (tooFarApart(r.clockAheadBy)) r.kind = ErrorKind::kClock;
  }
  return std::unexpected(std::move(r));
}

// Why an opened answer to a post may be an old answer played back rather
// than this post's: our server names the request it answers; a server whose
// acknowledgement id is the request's fresh uuid names it as well; of any
// other, an answer counts while its signature is fresh (its uuid_ack may be
// empty or an id of its own, which ties nothing).
std::optional<ServerRefusal> answersOtherPost(const Server& server, const vesklib::ToServerMessage& request,
                                              const vesklib::FromServerMessage& opened, const Bytes& body,
                                              int64_t now) {
  ServerRefusal r;
  r.kind = ErrorKind::kDamaged;
  if (!opened.request_uuid().empty()) {
    if (opened.request_uuid() == request.uuid()) return std::nullopt;
    r.cause = Error(ErrorKind::kDamaged, "the answer is the answer to another request");
    return r;
  }
  if (!request.uuid().empty() && opened.uuid_ack() == request.uuid()) return std::nullopt;
  auto envelope = UnPackServerMessage(server, body);
  if (!envelope) {
    r.cause = envelope.error();
    return r;
  }
  auto signedAt = pgp::SignatureCreationTime(envelope->signature.data(), envelope->signature.size());
  if (!signedAt) {
    r.cause = signedAt.error();
    return r;
  }
  if (std::llabs(now - *signedAt) <= ClockAllowance()) return std::nullopt;
  // Either its clock is that far from ours or the answer is an old one: in
  // both cases the post may not have been taken, and a later run posts it.
  // Which of the two is not known, so no clock is said to be ahead.
  r.kind = ErrorKind::kClock;
  r.cause = Error(ErrorKind::kClock, "the answer is signed " + SpokenDuration(now - *signedAt) +
                                         (now > *signedAt ? " before" : " after") + " now by our clock");
  return r;
}

}  // namespace

ExchangeResult Exchange(Server& server, const vesklib::ToServerMessage& request, int64_t timeoutSeconds,
                        const Bytes& sealedAlready) {
  Exchanged out;
  auto fetched = FetchServerKeyIfMissing(server);
  if (!fetched) return std::unexpected(KeyFetchRefusal(fetched.error()));
  auto sealed = sealedAlready.empty() ? ProcessOutboundMessage(server, request) : Result<Bytes>(sealedAlready);
  if (!sealed) return sealFailure(server, sealed.error());
  auto answer = HttpPostForAnswer(server.Url, *sealed, timeoutSeconds);
  if (!answer) return refuse(ErrorKind::kUnreachable, answer.error());
  const int64_t now = UnixNow();
  if (answer->status < 200 || answer->status > 299) {
    ServerRefusal r = ClassifyRefusal(*answer, now, ClockAllowance());
    // A server that changed its key cannot open what we sealed to the old one.
    if (r.kind == ErrorKind::kRefused) noteKeyChange(server, r);
    return std::unexpected(std::move(r));
  }
  auto opened = ProcessInboundServerResponse(server, answer->body);
  if (!opened) {
    ServerRefusal r;
    r.kind = ErrorKind::kDamaged;
    r.status = answer->status;
    r.cause = opened.error();
    r.clockAheadBy = ClockAheadBy(answer->headers, now);
    if (tooFarApart(r.clockAheadBy)) r.kind = ErrorKind::kClock;
    else noteKeyChange(server, r);
    return std::unexpected(std::move(r));
  }
  if (request.messages_size() > 0)
    if (auto stale = answersOtherPost(server, request, *opened, answer->body, now)) {
      stale->status = answer->status;
      return std::unexpected(std::move(*stale));
    }
  // An acknowledgement id is a short name the user may read and we keep in
  // the message's copy; a longer one names nothing we can use.
  if (opened->uuid_ack().size() > kMaxAckIdLength) opened->clear_uuid_ack();
  out.answer = std::move(*opened);
  return out;
}

ExchangeResult ExchangeSealed(Server& server, const Bytes& sealed, int64_t timeoutSeconds) {
  if (sealed.empty()) return refuse(ErrorKind::kUnsealable, Error("no request to send"));
  return Exchange(server, vesklib::ToServerMessage{}, timeoutSeconds, sealed);
}

}  // namespace vesk::client
