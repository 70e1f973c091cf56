// Removing contacts from the context's identity.
#pragma once

#include <string>
#include <vector>

#include "lib/client/context.h"
#include "lib/client/identity.h"
#include "lib/error.h"

namespace vesk::client {

// What DeleteContact removed.
struct DeletedContacts {
  int64_t Contacts = 0;   // records removed: the contact and pending invitations of its name
  int64_t Databases = 0;  // message databases removed (only with purge)
};

// Removes every contact record named `name` (the working contact and any
// pending invitation under that name, or of the same invitation), each held
// (contactlock.h) while it goes, with its send queue and the outbox files
// queued in it. Its message databases stay unless `purge`. "no contact named
// <name>" (kNotFound) when there is none.
Result<DeletedContacts> DeleteContact(const Context& ctx, const std::string& name, bool purge);

}  // namespace vesk::client
