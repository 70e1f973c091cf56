// Consumption of one server answer from the inbox: every chat entry opened
// for the contact whose lookup key it names, in ratchet order (each contact's
// entries chain by chain, as sent, and by number within a chain), then handled
// by its kind (invitation step 3 or 4, acknowledgement, message); messages
// stored, acknowledged when the contact asks for it, and the inbox file
// deleted. Each message is stored exactly once, also when the process is
// killed: the outcome goes through the journal (journal.h).
//
// Stages. (1) Walk the entries in ratchet order and peel each one's ratchet
// layer at once (cheap, and it must go in order). (2) Open the remaining
// layers, which do not depend on the other entries, on all cores, then
// handle the opened messages one by one in entry order. (3) Commit: seal the
// rows and the acknowledgements, replace the inbox file by the journal,
// insert the rows, store each changed contact record once, queue the
// acknowledgements, delete the file.
//
// Contact records are read from the peer store at one place (the lookup by
// destination in ConsumeAnswer) and written back at one place (the stores
// after the rows are in). Runs on the caller's thread, with worker threads
// for the length of the call; consumptions must not overlap.
#pragma once

#include <string>
#include <vector>

#include "lib/client/helpers/inboxlines.h"
#include "lib/error.h"
#include "lib/client/context.h"
#include "lib/client/identity.h"
#include "messages.pb.h"

namespace vesk::client::helpers {

// Consumes the decoded answer read from inboxFile (whose invitation, if any,
// the caller has handled), then deletes the file. On a failure the file (or
// the journal that replaced it) stays for the next run.
Result<InboxLines> ConsumeAnswer(const Context& ctx, const vesklib::FromServerMessage& answer,
                                     const std::string& inboxFile);

}  // namespace vesk::client::helpers
