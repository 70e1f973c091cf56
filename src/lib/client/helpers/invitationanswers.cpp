#include "lib/client/helpers/invitationanswers.h"

#include <vector>

#include "lib/client/cardsignature.h"
#include "lib/client/context.h"
#include "lib/client/identity.h"
#include "lib/client/invitation/serverexchange.h"
#include "lib/client/invitation/stepmessages.h"
#include "lib/client/exchange.h"
#include "lib/schema.h"

namespace vesk::client::helpers {

namespace {

// Posts the i-th request to the i-th pull server of the contact; what the
// servers answer changes nothing here.
void PostToPullServers(const Context& ctx, const Peer& peer, const std::vector<Bytes>& requests) {
  Identity& id = ctx.me;
  const int64_t timeout = ctx.settings.httpTimeout;
  for (size_t i = 0; i < requests.size() && i < peer.ContactPullServers.size(); ++i) {
    auto srv = id.MessageServers.LoadServer(peer.ContactPullServers[i]);
    if (srv) (void)ExchangeSealed(*srv, requests[i], timeout);
  }
}

// Other failures stay silent: a later poll may bring the invitation again.
FinishedInvitation Refused(const Error& error) {
  if (error.kind() != ErrorKind::kDamaged) return {};
  return {.name = {}, .warning = "invitation not completed: " + error.text()};
}

}  // namespace

FinishedInvitation FinishInvitationAsInitiator(const Context& ctx, const vesklib::Invitation& invitation) {
  auto enc = Encode(invitation);
  if (!enc) return {};
  bool unsignedCard = false;
  auto step3 = invitation::Step3InitiatorFinalizesInviteeAndCreatesContactCard(ctx.me, *enc, &unsignedCard);
  if (!step3) return Refused(step3.error());
  if (!*step3 || (*step3)->empty()) return {};
  PeerPtr peer = ctx.me.Peers.GetFromInvitationId(invitation.uuid());
  if (!peer) return {};
  // The contact is complete on this side now; the posts below only tell the invitee.
  if (auto requests = invitation::Step3PostCard(ctx.me, peer->InvitationId)) PostToPullServers(ctx, *peer, *requests);
  return {.name = peer->Name, .warning = unsignedCard ? UnsignedCardWarning(peer->Name, "reply") : std::string()};
}

FinishedInvitation FinishInvitationAsInvitee(const Context& ctx, const vesklib::Invitation& invitation) {
  auto enc = Encode(invitation);
  if (!enc) return {};
  bool unsignedCard = false;
  auto peer = invitation::Step4InviteeFinalizesInitiator(ctx.me, *enc, &unsignedCard);
  if (!peer) return Refused(peer.error());
  if (!*peer) return {};
  if (auto requests = invitation::Step4PostConfirmation(ctx, (*peer)->InvitationId)) PostToPullServers(ctx, **peer, *requests);
  return {.name = (*peer)->Name,
          .warning = unsignedCard ? UnsignedCardWarning((*peer)->Name, "confirmation") : std::string()};
}

}  // namespace vesk::client::helpers
