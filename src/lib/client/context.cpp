/*
 * Turns an identity folder into the paths of everything kept below it, and bundles these with the
 * identity and the settings for one run. The constructor fixes the main folders, and the methods
 * build longer paths from them by joining names; nothing here creates a folder or checks that one
 * exists. CurrentContext copies the settings out of the configuration, so a context already built
 * keeps its values if the configuration changes later.
 */
#include "lib/client/context.h"

#include "lib/client/config.h"
#include "lib/client/identity.h"
#include "lib/client/sendjobs.h"
#include "lib/util/files.h"
#include "lib/util/sanitize.h"

namespace vesk::client {

Folders::Folders(const std::string& identityFolder)
    : root(identityFolder),
      inbox(JoinPath(identityFolder, "inbox")),
      outbox(JoinPath(identityFolder, "outbox")),
      queues(JoinPath(identityFolder, "queues")),
      files(JoinPath(identityFolder, "files")),
      securefiles(JoinPath(identityFolder, "securefiles")),
      chunks(JoinPath(identityFolder, "chunks")),
      locks(JoinPath(identityFolder, "locks")) {}

std::string Folders::InboxFailed() const { return JoinPath(root, "inbox-failed"); }
std::string Folders::OldInboxFailed() const { return JoinPath(inbox, "failed"); }
std::string Folders::TempFile(const std::string& name) const { return JoinPath(root, name); }
std::string Folders::AckFile(const std::string& uuid) const { return JoinPath(outbox, "ack_" + uuid); }
std::string Folders::QueuedMessageFile(const std::string& name) const {
  return JoinPath(outbox, std::string(kQueuedMessagePrefix) + name);
}
std::string Folders::Queue(const std::string& queue) const { return JoinPath(queues, queue); }
// The uid is joined unaltered, so it must be checked first: LockContact refuses an empty one, one
// with a slash, "." and "..".
std::string Folders::Lock(const std::string& uid) const { return JoinPath(locks, uid); }
// Unlike Lock, this passes the uid through SafeFileName, so the folder's name can differ from the
// uid.
std::string Folders::ContactChunks(const std::string& uid) const { return JoinPath(chunks, SafeFileName(uid)); }
std::string Folders::TransferChunks(const std::string& uid, const std::string& transfer) const {
  return JoinPath(ContactChunks(uid), transfer);
}
namespace {

// A peer's file name as a name of ours: its last part, made safe, short
// enough to take a uuid before it.
std::string plainCopyName(const std::string& prefix, const std::string& filename) {
  // BaseName comes first, so "a/b/c.txt" gives "c.txt" and the sender's folders play no part. With
  // a 36-character uuid and the underscore, a name cut to 200 comes to 237, below the 255 bytes
  // common file systems allow.
  return prefix + "_" + SafeFileName(BaseName(filename), 200);
}

}  // namespace

std::string Folders::PlainCopy(const std::string& uuid, const std::string& filename) const {
  return JoinPath(files, plainCopyName(uuid, filename));
}
std::string Folders::ContactFiles(const std::string& uid) const { return JoinPath(files, SafeFileName(uid)); }
std::string Folders::ContactPlainCopy(const std::string& uid, const std::string& transfer,
                                      const std::string& filename) const {
  // The transfer in front keeps two files of the same name from one contact apart.
  return JoinPath(ContactFiles(uid), plainCopyName(transfer, filename));
}
std::string Folders::SecureFile(const std::string& name) const { return JoinPath(securefiles, name); }
std::string Folders::Receipts() const { return JoinPath(root, "receipts"); }
std::string Folders::Receipt(const std::string& name) const { return JoinPath(Receipts(), name); }
std::string Folders::Jobs() const { return JoinPath(root, ".jobs"); }
std::string Folders::Database(const std::string& name) const { return JoinPath(root, name); }
std::string Folders::Store(const std::string& name) const { return JoinPath(root, name); }

// The suffix is appended as configured, with no dot added: id "a1" with suffix ".db" gives "a1.db"
// in the identity folder.
std::string Context::DbPath(const std::string& dbId) const { return folders.Database(dbId + settings.dbSuffix); }

Result<Context> CurrentContext() {
  const Config& config = GetConfig();
  Identity* me = config.GetIdentity();
  if (me == nullptr) return Fail("no current identity");
  Settings settings;
  settings.chunksize = config.Chunksize;
  settings.httpTimeout = config.HttpTimeOut;
  settings.queuedMessageMaxAge = config.QueuedMessageMaxAge;
  settings.incomingFileMaxAge = config.IncomingFileMaxAge;
  settings.dbSuffix = config.DbSuffix;
  // The context refers to the identity rather than copying it, so it must not outlive it.
  return Context{*me, Folders(me->Folder()), settings};
}

}  // namespace vesk::client
