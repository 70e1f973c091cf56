// Finishing server-mediated invitations from what polling brought: the
// initiator's step 3 (the answer carries the invitee's card) and the
// invitee's step 4 (a sealed step-3 message from the initiator). Each posts
// its step's messages to the contact's pull servers, the i-th message to the
// i-th server, without reading the answers. Any failure silently ends the
// step: a later poll may bring the invitation again. Caller's thread only.
#pragma once

#include <string>

#include "lib/client/context.h"
#include "messages.pb.h"

namespace vesk::client::helpers {

// What finishing an invitation gives the user.
struct FinishedInvitation {
  std::string name;     // the contact it completed; empty when none
  std::string warning;  // for standard error: a card without a signature, or one refused as changed
};

// Step 3 as initiator, for the invitation an answer carries.
FinishedInvitation FinishInvitationAsInitiator(const Context& ctx, const vesklib::Invitation& invitation);

// Step 4 as invitee, for the invitation of an opened step-3 message.
FinishedInvitation FinishInvitationAsInvitee(const Context& ctx, const vesklib::Invitation& invitation);

}  // namespace vesk::client::helpers
