// Double Ratchet sessions with contacts. A DRSession encrypts and decrypts the
// ratchet layer of user messages and writes its state, after every change,
// into the contact's DrStateJson text through a drSessionStorage; making that
// text durable (storing the peer) is the caller's job.
//
// A session and the text it writes are used by one thread at a time. Every
// failed operation leaves both the session and the text as they were.
#pragma once

#include <optional>
#include <string>

#include "lib/client/ratchet/crypto.h"
#include "lib/client/ratchet/statejson.h"
#include "lib/error.h"
#include "lib/util/encoding.h"

namespace vesk::client {

// The session store: reads and writes one peer's DrStateJson text, which must
// outlive the storage. Copies refer to the same text.
class drSessionStorage {
 public:
  explicit drSessionStorage(std::string& drStateJson) : json_(&drStateJson) {}

  // Replaces the text with the JSON form of state.
  // Errors: "drSessionStorage.Save: <step>: <cause>".
  Status Save(const DRState& state);
  // The saved state, or none when the text is empty.
  // Errors: "drSessionStorage.Load: <step>: <cause>".
  Result<std::optional<DRState>> Load() const;

 private:
  std::string* json_;
};

// A ratchet message: its header and its payload (IV, ciphertext, tag).
struct DRMessage {
  DRHeader header;
  Bytes ciphertext;
};

class DRSession {
 public:
  // The initiating side: sends first, on the shared key, under its own pair.
  // Saves the new state at once.
  static Result<DRSession> NewWithLocalPair(const Bytes& sharedKey, drLocalPair local, drSessionStorage storage,
                                            DRKeyPairSource keys = {});
  // The answering side: makes its first pair and a sending chain against the
  // remote public key, and reads the initiator's first chain with the shared
  // key. Saves the new state at once.
  static Result<DRSession> NewWithRemoteKey(const Bytes& sharedKey, const Bytes& remotePublic,
                                            drSessionStorage storage, DRKeyPairSource keys = {});
  // The session saved in storage, or none when nothing is saved.
  static Result<std::optional<DRSession>> Restore(drSessionStorage storage, DRKeyPairSource keys = {});

  // Encrypts plaintext on the sending chain; ad (empty in this protocol) is
  // authenticated together with the 40-octet header encoding. Saves the state.
  Result<DRMessage> Encrypt(const Bytes& plaintext, const Bytes& ad = {});
  // Decrypts a message, stepping the ratchet and keeping skipped keys as
  // needed. Saves the state on success; changes nothing on failure. Refuses a
  // payload shorter than 48 octets and a header key that is not 32 octets;
  // a wrong tag gives "can't decrypt: invalid signature" (or "can't decrypt
  // skipped message: ..." with a kept key).
  Result<Bytes> Decrypt(const DRHeader& header, const Bytes& ciphertext, const Bytes& ad = {});

  const DRState& State() const { return state_; }

 private:
  DRSession(DRState state, drSessionStorage storage, DRKeyPairSource keys);

  DRState state_;
  drSessionStorage storage_;
  DRKeyPairSource keys_;  // where ratchet steps take their new pairs
};

// The contact's session: restored from drStateJson when it is not empty, else
// created from the peer's ratchet keys (Base64 text) and saved into it. uid
// names the peer in the error when it has no ratchet keys. keys overrides the
// source of fresh ratchet pairs (tests).
Result<DRSession> GetDRSession(std::string& drStateJson, bool drInitiator, const std::string& drKpPrivate,
                               const std::string& drKpPublic, const std::string& drRootKey,
                               const std::string& contactDrPublicKey, const std::string& uid,
                               DRKeyPairSource keys = {});

// A fresh ratchet key pair as the peer record keeps it: Base64 of the raw
// 32-octet private and public keys.
struct DRKeyPairText {
  std::string privateKey;  // wiped on destruction
  std::string publicKey;

  DRKeyPairText() = default;
  DRKeyPairText(const DRKeyPairText&) = default;
  DRKeyPairText(DRKeyPairText&&) noexcept = default;
  DRKeyPairText& operator=(const DRKeyPairText&) = default;
  DRKeyPairText& operator=(DRKeyPairText&&) noexcept = default;
  ~DRKeyPairText();
};
Result<DRKeyPairText> NewDRKeyPairText();

}  // namespace vesk::client
