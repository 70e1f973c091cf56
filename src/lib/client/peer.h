// Peer: everything the client knows about one contact (its name, the user's
// per-contact key pairs, the contact's keys and servers, the invitation and
// Double Ratchet state), its JSON form, and the contact-card builders.
// A Peer has no lock: the peer store hands the same object to every caller,
// and a given peer is changed from one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/client/internalusermessage.h"
#include "lib/error.h"
#include "lib/keypair.h"
#include "lib/util/json.h"
#include "lib/util/time.h"
#include "messages.pb.h"

namespace vesk::client {

class ServerStorage;

class DRSession;

struct Avatar {
  std::string File;
  Time Date;
};

class Peer {
 public:
  std::string Uid;   // random UUID; the store key and the ratchet session id
  std::string Name;  // the contact's name as the user knows it
  std::string Avatar;                          // carried only
  std::vector<client::Avatar> Avatars;         // carried only
  std::string MyName;                          // the name shown to this contact
  std::string MyAvatar;                        // carried only
  std::optional<KeyPair> MyIdentity;           // signs what is sent to the contact
  std::optional<KeyPair> MyEncryptionKp;       // opens what the contact sends
  std::optional<KeyPair> MyLookupKp;           // where the contact addresses us
  std::string MySymKey;                        // Base64 of 32 random bytes
  std::vector<std::string> MyPullServers;      // server uids where we receive
  std::string ContactPublicKey;                // empty while the invitation is pending
  std::string ContactLookupKey;
  std::string ContactEncryption;
  std::vector<std::string> ContactPullServers;  // server uids where the contact receives
  std::string InvitationId;
  std::string InvitationUrl;                    // carried only
  std::string InvitationMessage;
  Time InvitationExpiry;                        // carried only
  std::optional<InternalUserMessage> LastMessage;
  bool Visible = false;                         // carried only
  bool SendDeliveryAck = false;
  bool SendProcessingAck = false;               // carried only
  std::string VisiblePassword;                  // carried only
  std::string PasswordType;                     // carried only
  bool Blocked = false;                         // carried only
  std::string MessageNotification;              // carried only
  bool MatriochkaMode = false;                  // carried only
  bool ServerDeliveryInfo = false;
  bool CallsAllowed = false;                    // carried only
  bool DirectMode = false;                      // carried only
  std::vector<std::string> DbIds;               // message databases, the last is current
  std::string Type;                             // carried only
  std::string PersonnaeDbId;                    // carried only
  std::optional<KeyPair> InvitationKp;          // temporary pair of an invitation we started
  std::string DrKpPublic;
  std::string DrKpPrivate;
  std::string DrRootKey;
  bool DrInitiator = false;
  std::string ContactDrPublicKey;
  std::string DrStateJson;                      // the ratchet session state
  // What was consumed from the contact already (helpers/consumedset.h). Kept
  // beside the ratchet state rather than inside its saved form, which other
  // clients read; stored, and journaled, together with it.
  std::vector<std::string> Consumed;
  // The safety number (client/safetynumber.h) the user said they compared
  // with the contact; empty until then. It no longer verifies anything once
  // the keys give another number.
  std::string VerifiedSafetyNumber;

  // The user's own card for this contact; pull servers from `servers` (none
  // at all when any uid fails). Never fails.
  vesklib::ContactCard GetMyContact(ServerStorage& servers) const;
  // The contact's card as held here; no symmetric or ratchet field. Never fails.
  vesklib::ContactCard GetContact(ServerStorage& servers) const;
  // True while ContactPublicKey is empty.
  bool InvitationPending() const { return ContactPublicKey.empty(); }
  void SetDbPassword(std::string password);
  // The peer's own database password, else the in-memory password, else "password not set".
  Result<std::string> GetDbPassword() const;
  // The contact's ratchet session, restored from DrStateJson or created from
  // the Dr* keys; it writes its state into DrStateJson (storing the peer makes it durable).
  Result<DRSession> GetDRSession();

  Peer() = default;
  Peer(const Peer&) = default;
  Peer(Peer&&) = default;
  Peer& operator=(const Peer&) = default;
  Peer& operator=(Peer&&) = default;
  ~Peer();  // wipes the database password

 private:
  std::string dbPassword_;  // never written to JSON
};

using PeerPtr = std::shared_ptr<Peer>;

// Record JSON: every key but "invitation_expiry" left out when empty.
OrderedJson PeerToJson(const Peer& p);
// Unknown keys are ignored; a value of the wrong type is an error.
Result<Peer> PeerFromJson(const Json& j);
Result<std::string> MarshalPeer(const Peer& p);
Result<Peer> UnmarshalPeer(std::string_view text);

OrderedJson AvatarToJson(const client::Avatar& a);
Result<client::Avatar> AvatarFromJson(const Json& j);

}  // namespace vesk::client
