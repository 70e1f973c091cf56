/*
 * Deletes contacts in three stages: collect the records that match a name, hold them all, then
 * remove them one after another. A contact that cannot be held ends the run before anything is
 * removed. For each record the stored entry goes first, then its send queue, then what came in
 * from it. An error returned midway leaves the earlier removals in place.
 */
#include "lib/client/contactdelete.h"

#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "lib/client/context.h"
#include "lib/client/contactlock.h"
#include "lib/client/filechunks.h"
#include "lib/client/messagestorage.h"
#include "lib/client/sendjobs.h"
#include "lib/util/files.h"

namespace vesk::client {

namespace {

Status removeIfThere(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  return {};
}

// The contact's queue and what it still meant to post: nobody can take them now.
Status removeQueue(const Folders& folders, const std::string& uid) {
  const std::string db = sendQueueDbPath(folders, uid);
  // Leaving here keeps openOrCreateSendQueue from creating a database just to have it removed.
  if (::access(db.c_str(), F_OK) != 0) return {};
  (void)DropQueuedMessages(folders, uid);
  {
    // The inner scope closes the statement and the database before the files below are unlinked.
    auto opened = openOrCreateSendQueue(db);
    if (opened) {
      auto stmt = prepareStatement(opened->get(), "SELECT file FROM queue WHERE status = 0");
      while (stmt && sqlite3_step(stmt->get()) == SQLITE_ROW) (void)removeIfThere(columnText(stmt->get(), 0));
    }
  }
  for (const char* suffix : {"", "-journal", "-wal", "-shm"})
    if (auto st = removeIfThere(db + suffix); !st) return st;
  return {};
}

}  // namespace

Result<DeletedContacts> DeleteContact(const Context& ctx, const std::string& name, bool purge) {
  Identity& id = ctx.me;
  std::vector<PeerPtr> doomed;
  for (const PeerPtr& p : id.Peers.GetPeers())
    if (p->Name == name) doomed.push_back(p);
  if (doomed.empty()) return Fail(ErrorKind::kNotFound, "no contact named " + name);
  // A pending record of the same invitation goes too, whatever its name.
  for (const PeerPtr& p : id.Peers.GetPeers()) {
    // An empty InvitationId matches nothing; otherwise records without one would all count as the
    // same invitation.
    bool sameInvitation = std::any_of(doomed.begin(), doomed.end(), [&](const PeerPtr& d) {
      return !d->InvitationId.empty() && d->InvitationId == p->InvitationId;
    });
    if (sameInvitation && p->InvitationPending() && std::find(doomed.begin(), doomed.end(), p) == doomed.end())
      doomed.push_back(p);
  }

  // The holds last until the function returns. Taking them also reloads records not yet held here,
  // so DbIds below is what the last holder stored.
  auto holds = HoldContacts(id, doomed);
  if (!holds) return Fail("DeleteContact", holds.error());
  DeletedContacts out;
  for (const PeerPtr& p : doomed) {
    if (auto st = id.Peers.DeletePeer(p->Uid); !st) return Fail("DeleteContact: " + p->Uid, st.error());
    ++out.Contacts;
    if (auto st = removeQueue(ctx.folders, p->Uid); !st) return Fail("DeleteContact: queue", st.error());
    // Files still arriving have no one to come from now; those put together
    // are the stored copies of the history, which goes only with --purge.
    if (!purge) {
      (void)ExpireIncomingFiles(ctx.folders, *p);
      continue;
    }
    if (auto st = RemoveIncomingFiles(ctx.folders, *p); !st) return Fail("DeleteContact: files", st.error());
    for (const std::string& dbId : p->DbIds) {
      const std::string path = ctx.DbPath(dbId);
      std::unique_lock lock(getDbFileMutex(path));
      // Looked up before the unlinking, because removeIfThere also succeeds on a missing file and
      // Databases counts only those that existed.
      const bool there = ::access(path.c_str(), F_OK) == 0;
      for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        if (auto st = removeIfThere(path + suffix); !st) return Fail("DeleteContact: messages", st.error());
      if (there) ++out.Databases;
    }
  }
  return out;
}

}  // namespace vesk::client
