#include "lib/client/context.h"

#include "lib/client/config.h"
#include "lib/client/identity.h"
#include "lib/util/files.h"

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

std::string Context::DbPath(const std::string& dbId) const { return JoinPath(folders.root, dbId + settings.dbSuffix); }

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
  return Context{*me, Folders(me->Folder()), settings};
}

}  // namespace vesk::client
