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
