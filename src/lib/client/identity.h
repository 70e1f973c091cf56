// Identity: the user's local self (nickname, root key pair, the peer and
// server stores, known servers, hidden contacts), kept in one
// password-encrypted identity file, plus the identity folder StoragePath/Uuid
// that holds the stores and the other per-identity files.
//
// The object has no lock of its own; the stores it holds lock themselves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/client/pollingjobs.h"
#include "lib/client/peer.h"
#include "lib/client/peerlist.h"
#include "lib/client/peerstorage.h"
#include "lib/client/serverlist.h"
#include "lib/client/serverstorage.h"
#include "lib/client/storepaths.h"
#include "lib/error.h"
#include "lib/keypair.h"
#include "lib/util/encoding.h"
#include "lib/util/json.h"

namespace vesk::client {

// Decoy records at creation: a uniform count below this bound.
inline constexpr int64_t maxHiddenCount = 30;

class Identity : public StoreOwner {
 public:
  std::string Nickname;
  std::string DefaultAvatar;                   // carried only
  std::vector<client::Avatar> Avatars;         // carried only
  std::optional<KeyPair> RootKp;               // JSON "id_kp"
  std::string Status;                          // carried only
  PeerStorage Peers;
  std::vector<Bytes> HiddenPeers;              // peers, each encrypted under its own password
  PeerList Personae;                           // carried only; JSON "faces"
  std::optional<KeyPair> Device;
  ServerList KnownServers;
  ServerStorage MessageServers;
  std::string DefaultDbPassword;               // carried only
  bool DbPasswordStore = false;                // carried only
  PeerList OwnedDevices;                       // carried only
  std::vector<ServerList> StaticMtkServerPaths;       // carried only
  std::vector<std::string> DynamicMtkServeRules;      // carried only
  int64_t InvitationTimeout = 0;               // carried only
  std::string Uuid;                            // names the identity folder
  // Where identity folders live (the configuration's StoragePath): set when
  // the identity is opened or created, never saved.
  std::string StoragePath;

  Identity();
  ~Identity() override = default;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  // Encrypts the identity with the in-memory password (armored, text-mode
  // literal) and writes the identity file atomically, mode 0600.
  vesk::Status Save() override;
  // StoragePath/Uuid: the stores, message databases and queues of this identity.
  std::string Folder() const override;
  // Creates StoragePath/Uuid with its missing parents, mode 0700.
  vesk::Status CreateFolder();
  // Removes StoragePath/Uuid and everything below it; an absent folder is no error.
  vesk::Status WipeFolder();
  // Opens every element of HiddenPeers that `password` opens and keeps it for
  // this run, with `password` as its database password; "no peer found" when none opens.
  vesk::Status TryUnlockHidden(std::string_view password);
  // The hidden contacts unlocked in this run, in unlock order.
  const std::vector<PeerPtr>& UnlockedHiddenPeers() const { return unlockedHiddenPeers_; }
  // How loading the contact store went when the identity was opened; an
  // error means the store could not be read and no contact is known. Not saved.
  vesk::Status PeerStoreStatus;

  // One job per stored server that has lookup keys to ask about; never fails
  // (an unreadable server store gives no jobs).
  std::vector<RequestsJob> GetRequestJobs();
  // Writes the jobs, with the public root key, to StoragePath/Uuid/.jobs
  // encrypted with the in-memory password, mode 0600.
  vesk::Status SaveCheckJobs();

  // Stores between 0 and maxHiddenCount-1 undecryptable decoy peers.
  vesk::Status generateRandomHiddenStuff();

 private:
  std::vector<PeerPtr> unlockedHiddenPeers_;
};

// Records path in Config.IdentityFile, sets the in-memory password, opens and
// decodes the file; on success makes it the current identity (its folder
// under Config.StoragePath) and loads the contacts that `password` opens.
Result<std::shared_ptr<Identity>> LoadIdentity(const std::string& path, std::string_view password);
// A new identity with a new UUID and root key pair; made current; its folder
// created; decoys stored. The caller saves it.
Result<std::shared_ptr<Identity>> CreateIdentity(const std::string& nickname);

// Record JSON: empty keys left out except "peers", "known_servers" and "message_servers".
OrderedJson IdentityToJson(const Identity& id);
// Decodes into a new identity; unknown keys are ignored.
Result<std::shared_ptr<Identity>> IdentityFromJson(const Json& j);

// A string of min..max characters (inclusive) from [a-zA-Z0-9], drawn from
// the decoy random source under one lock for the whole string.
std::string randomLenString(int64_t min, int64_t max);

}  // namespace vesk::client
