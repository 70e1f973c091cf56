// ContactHold: the one writer of a contact's record across processes.
//
// Everything that advances a contact's ratchet (sending, acknowledging,
// consuming, the invitation steps that key the contact) must hold the
// contact from loading its record to storing it again; two runs that load
// the same state would otherwise seal under the same message key. The lock is
// an flock on the contact's lock file (Folders::Lock; folder 0700, file 0600),
// so it ends with the process however the process ends.
//
// Within one process the hold is re-entrant and shared by threads: a second
// hold of a contact already held only counts up, so a step that calls another
// step of the same contact does not wait for itself. Holds are released in
// any order; a hold must not outlive the configuration.
#pragma once

#include <string>
#include <vector>

#include "lib/client/context.h"
#include "lib/client/identity.h"
#include "lib/client/peer.h"
#include "lib/error.h"

namespace vesk::client {

class ContactHold {
 public:
  ContactHold() = default;
  ~ContactHold();
  ContactHold(ContactHold&& o) noexcept : key_(std::move(o.key_)) { o.key_.clear(); }
  ContactHold& operator=(ContactHold&& o) noexcept;
  ContactHold(const ContactHold&) = delete;
  ContactHold& operator=(const ContactHold&) = delete;

  // Ends the hold now (the destructor does the same).
  void Release();

 private:
  friend Result<ContactHold> LockContact(const Folders& folders, const std::string& uid, bool wait);
  std::string key_;  // the lock file's path; empty when nothing is held
};

// Takes the lock of contact `uid` among the identity's folders, waiting for another
// process that holds it; without `wait`, a contact another process holds is
// an error of kind kConflict. Fails when the lock file cannot be made or locked.
Result<ContactHold> LockContact(const Folders& folders, const std::string& uid, bool wait = true);

// Locks the contact in the identity's folder and, when this process
// did not hold it yet, reloads its record from the peer store into `peer` (the
// cached object) so it carries the state the last holder stored. A contact
// whose record is gone (deleted by another run) is an error of kind kNotFound.
Result<ContactHold> HoldContact(Identity& id, const PeerPtr& peer);

// Puts a record read from the store (with `password`) in place of the cached
// one; a password other than the in-memory one stays the record's own.
void TakeStoredRecord(Peer& peer, Peer stored, const std::string& password);

// HoldContact for each of several contacts, taken in Uid order (so two
// runs holding several never wait for each other in a circle); a contact
// listed twice is held once. On failure nothing stays held.
Result<std::vector<ContactHold>> HoldContacts(Identity& id, std::vector<PeerPtr> peers);

}  // namespace vesk::client
