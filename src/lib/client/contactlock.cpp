#include "lib/client/contactlock.h"

#include "lib/client/mempass.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "lib/client/storepaths.h"
#include "lib/util/fd.h"
#include "lib/util/files.h"
#include "lib/util/secure.h"

namespace vesk::client {

namespace {

struct Held {
  Fd fd;
  int count = 0;
};

// The locks this process holds, by lock file path. flock excludes another
// open file description even in the same process, so a second hold of a held
// contact must reuse the first descriptor instead of locking again.
std::mutex& registryMutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, Held>& registry() {
  static std::map<std::string, Held>* held = new std::map<std::string, Held>();  // outlives static destructors
  return *held;
}

// Whether this process already holds the lock at path.
bool heldHere(const std::string& path) {
  std::lock_guard lock(registryMutex());
  auto it = registry().find(path);
  return it != registry().end() && it->second.count > 0;
}

}  // namespace

ContactHold::~ContactHold() { Release(); }

ContactHold& ContactHold::operator=(ContactHold&& o) noexcept {
  if (this != &o) {
    Release();
    key_ = std::move(o.key_);
    o.key_.clear();
  }
  return *this;
}

void ContactHold::Release() {
  if (key_.empty()) return;
  std::lock_guard lock(registryMutex());
  auto it = registry().find(key_);
  // Erasing closes the descriptor, which drops the flock.
  if (it != registry().end() && --it->second.count == 0) registry().erase(it);
  key_.clear();
}

Result<ContactHold> LockContact(const Folders& folders, const std::string& uid, bool wait) {
  if (uid.empty() || uid.find('/') != std::string::npos || uid == "." || uid == "..")
    return Fail("LockContact: bad contact uid");
  if (auto made = MkdirAll(folders.locks, 0700); !made) return Fail("LockContact", made.error());
  const std::string path = folders.Lock(uid);

  // Held for the whole wait: threads of this process wanting the same contact
  // queue behind the first, and the registry stays consistent.
  std::lock_guard lock(registryMutex());
  Held& held = registry()[path];
  if (held.count == 0) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
      registry().erase(path);
      return Fail("LockContact", PathError("open", path, errno));
    }
    int rc;
    do rc = ::flock(fd.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      fd.reset();
      registry().erase(path);
      if (err == EWOULDBLOCK) return Fail(ErrorKind::kConflict, "contact " + uid + " is held by another run");
      return Fail("LockContact", PathError("lock", path, err));
    }
    held.fd = std::move(fd);
  }
  ++held.count;
  ContactHold hold;
  hold.key_ = path;
  return hold;
}

Result<ContactHold> HoldContact(Identity& id, const PeerPtr& peer) {
  const Folders folders(id.Folder());
  const bool fresh = !heldHere(folders.Lock(peer->Uid));
  auto hold = LockContact(folders, peer->Uid);
  if (!hold) return std::unexpected(hold.error());
  if (!fresh) return hold;

  auto pw = peer->GetDbPassword();
  if (!pw) return Fail("HoldContact", pw.error());
  WipedString password(std::move(*pw));
  auto loaded = id.Peers.LoadPeer(peer->Uid, password.str());
  if (!loaded) {
    // Storing it again would bring back a contact the user deleted meanwhile.
    if (loaded.error().is(ErrorKind::kNotFound))
      return Fail(ErrorKind::kNotFound, "contact " + peer->Name + " was deleted");
    return Fail("HoldContact: reload " + peer->Uid, loaded.error());
  }
  TakeStoredRecord(*peer, std::move(**loaded), password.str());
  return hold;
}

void TakeStoredRecord(Peer& peer, Peer stored, const std::string& password) {
  auto mem = MemPass();
  const bool own = !mem || (*mem)->str() != password;
  peer = std::move(stored);
  if (own) peer.SetDbPassword(password);
}

Result<std::vector<ContactHold>> HoldContacts(Identity& id, std::vector<PeerPtr> peers) {
  std::sort(peers.begin(), peers.end(), [](const PeerPtr& a, const PeerPtr& b) { return a->Uid < b->Uid; });
  peers.erase(std::unique(peers.begin(), peers.end(), [](const PeerPtr& a, const PeerPtr& b) { return a->Uid == b->Uid; }),
              peers.end());
  std::vector<ContactHold> holds;
  for (const PeerPtr& peer : peers) {
    auto hold = HoldContact(id, peer);
    if (!hold) return std::unexpected(hold.error());
    holds.push_back(std::move(*hold));
  }
  return holds;
}

}  // namespace vesk::client
