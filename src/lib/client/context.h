// Context: what one run of a command works on, read once from the
// configuration at the command's start and handed down. Library functions
// take it (or the piece they need) as an argument rather than reading the
// process-wide configuration, so their inputs show in their signatures and a
// test can build one for a temporary folder.
#pragma once

#include <cstdint>
#include <string>

#include "lib/error.h"

namespace vesk::client {

class Identity;

// The identity folder and the folders below it.
struct Folders {
  std::string root;         // StoragePath/Uuid
  std::string inbox;        // servers' answers waiting to be consumed
  std::string outbox;       // sealed messages and acknowledgements waiting to be posted
  std::string queues;       // the send queues, one database per contact
  std::string files;        // plain copies of received files
  std::string securefiles;  // sealed copies of sent and received files
  std::string chunks;       // sealed chunks of incoming files, a folder per contact and transfer
  std::string locks;        // one lock file per contact held while its record changes

  Folders() = default;
  explicit Folders(const std::string& identityFolder);

  // inbox-failed: inbox files that could not be consumed, beside the inbox.
  std::string InboxFailed() const;
  // inbox/failed: where earlier versions set such files aside.
  std::string OldInboxFailed() const;
  // A temporary file written beside the inbox and the other folders;
  // `name` starts with '.' so that no listing takes it for content.
  std::string TempFile(const std::string& name) const;
  // outbox/"ack_<uuid>": a sealed delivery acknowledgement waiting to be posted.
  std::string AckFile(const std::string& uuid) const;
  // outbox/"msg_<name>": a sealed message kept for a later run.
  std::string QueuedMessageFile(const std::string& name) const;
  // queues/<queue>: the send queue database of one queue, no extension.
  std::string Queue(const std::string& queue) const;
  // locks/<uid>: the lock file of one contact (or of a queue); uid already checked.
  std::string Lock(const std::string& uid) const;
  // chunks/<contact uid>: the sealed chunks of a contact's incoming files.
  std::string ContactChunks(const std::string& uid) const;
  // chunks/<contact uid>/<transfer>: the chunks of one incoming file.
  std::string TransferChunks(const std::string& uid, const std::string& transfer) const;
  // files/<uuid>_<safe base name>: the plain copy of a file received whole.
  std::string PlainCopy(const std::string& uuid, const std::string& filename) const;
  // files/<contact uid>: plain copies of files received from a contact in chunks.
  std::string ContactFiles(const std::string& uid) const;
  // files/<contact uid>/<transfer>_<safe base name>: the plain copy of a file received in chunks.
  std::string ContactPlainCopy(const std::string& uid, const std::string& transfer, const std::string& filename) const;
  // securefiles/<name>: one sealed file copy.
  std::string SecureFile(const std::string& name) const;
  // receipts: the last receipt token of each server's answers.
  std::string Receipts() const;
  // receipts/<name>: the receipt token of one server, named by a digest of it.
  std::string Receipt(const std::string& name) const;
  // .jobs: the polling jobs.
  std::string Jobs() const;
  // <name>: a message database (name = its id and the configured suffix).
  std::string Database(const std::string& name) const;
  // <name>: the folder of a record store (servers, contacts).
  std::string Store(const std::string& name) const;
};

// The settings the library acts on.
struct Settings {
  int64_t chunksize = 0;            // the largest message, in octets
  int64_t httpTimeout = 0;          // seconds
  int64_t queuedMessageMaxAge = 0;  // seconds; 0 = the send queue's default
  int64_t incomingFileMaxAge = 0;   // seconds; 0 = the default of filechunks.h
  std::string dbSuffix;             // appended to every message database's name
};

struct Context {
  Identity& me;
  Folders folders;
  Settings settings;

  // A message database's path: the identity folder / dbId + dbSuffix.
  std::string DbPath(const std::string& dbId) const;
};

// The current identity with its folders and the configuration's settings;
// "no current identity" before one is opened.
Result<Context> CurrentContext();

}  // namespace vesk::client
