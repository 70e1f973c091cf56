#include "lib/client/helpers/invitationanswers.h"

#include <vector>

#include "lib/client/config.h"
#include "lib/client/identity.h"
#include "lib/client/invitation/serverexchange.h"
#include "lib/client/invitation/stepmessages.h"
#include "lib/client/exchange.h"
#include "lib/schema.h"

namespace vesk::client::helpers {

namespace {

// Posts the i-th request to the i-th pull server of the contact; what the
// servers answer changes nothing here.
void PostToPullServers(Identity& id, const Peer& peer, const std::vector<Bytes>& requests) {
  int64_t timeout = GetConfig().HttpTimeOut;
  for (size_t i = 0; i < requests.size() && i < peer.ContactPullServers.size(); ++i) {
    auto srv = id.MessageServers.LoadServer(peer.ContactPullServers[i]);
    if (srv) (void)ExchangeSealed(*srv, requests[i], timeout);
  }
}

}  // namespace

void FinishInvitationAsInitiator(const vesklib::Invitation& invitation) {
  auto enc = Encode(invitation);
  if (!enc) return;
  auto step3 = invitation::Step3InitiatorFinalizesInviteeAndCreatesContactCard(*enc);
  if (!step3 || !*step3 || (*step3)->empty()) return;
  Identity* id = GetConfig().GetIdentity();
  if (!id) return;
  PeerPtr peer = id->Peers.GetFromInvitationId(invitation.uuid());
  if (!peer) return;
  auto requests = invitation::Step3PostCard(peer->InvitationId);
  if (!requests) return;
  PostToPullServers(*id, *peer, *requests);
}

void FinishInvitationAsInvitee(const vesklib::Invitation& invitation) {
  auto enc = Encode(invitation);
  if (!enc) return;
  auto peer = invitation::Step4InviteeFinalizesInitiator(*enc);
  if (!peer || !*peer) return;
  auto requests = invitation::Step4PostConfirmation((*peer)->InvitationId);
  if (!requests) return;
  Identity* id = GetConfig().GetIdentity();
  if (!id) return;
  PostToPullServers(*id, **peer, *requests);
}

}  // namespace vesk::client::helpers
