// Two users who are each other's contact, built by hand the way the
// invitation leaves them: alice's record of bob and bob's record of alice,
// each holding its own three key pairs and the other's public keys, and,
// on request, the shared symmetric key and a Double Ratchet session (alice
// the ratchet initiator). Key pairs are made once per test binary.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "lib/client/ratchet/drsession.h"
#include "lib/client/peer.h"
#include "lib/keypair.h"
#include "lib/util/encoding.h"
#include "lib/util/random.h"

namespace vesk::client::testing {

struct UserKeys {
  KeyPair identity, encryption, lookup;
};

// Fresh key pairs of one user, made once per name and process.
inline const UserKeys& KeysOf(const std::string& user) {
  static std::map<std::string, UserKeys> made;
  auto it = made.find(user);
  if (it != made.end()) return it->second;
  auto make = [] {
    auto kp = NewKeyPair();
    if (!kp) throw std::runtime_error(kp.error().text());
    return *kp;
  };
  return made.emplace(user, UserKeys{make(), make(), make()}).first->second;
}

// A key pair of nobody in the conversation.
inline const KeyPair& StrangerKey() { return KeysOf("stranger").identity; }

struct PeerPair {
  PeerPtr aliceSideBob;  // alice's contact record of bob
  PeerPtr bobSideAlice;  // bob's contact record of alice
};

struct Layers {
  bool symKey = false;
  bool ratchet = false;
};

// One side's record of the other: `me` owns the private halves.
inline PeerPtr ContactRecord(const std::string& me, const std::string& them) {
  const UserKeys& mine = KeysOf(me);
  const UserKeys& theirs = KeysOf(them);
  auto p = std::make_shared<Peer>();
  p->Uid = NewUuid();
  p->Name = them;
  p->MyName = me;
  p->MyIdentity = mine.identity;
  p->MyEncryptionKp = mine.encryption;
  p->MyLookupKp = mine.lookup;
  p->ContactPublicKey = theirs.identity.Public;
  p->ContactEncryption = theirs.encryption.Public;
  p->ContactLookupKey = theirs.lookup.Public;
  return p;
}

inline PeerPair MakePeerPair(Layers layers) {
  PeerPair pair{ContactRecord("alice", "bob"), ContactRecord("bob", "alice")};
  if (layers.symKey) {
    std::string key = Base64Encode(RandomBytes(32));
    pair.aliceSideBob->MySymKey = key;
    pair.bobSideAlice->MySymKey = key;
  }
  if (layers.ratchet) {
    auto dr = NewDRKeyPairText();
    if (!dr) throw std::runtime_error(dr.error().text());
    std::string root = Base64Encode(RandomBytes(32));
    Peer& a = *pair.aliceSideBob;
    a.DrInitiator = true;
    a.DrKpPrivate = dr->privateKey;
    a.DrKpPublic = dr->publicKey;
    a.DrRootKey = root;
    Peer& b = *pair.bobSideAlice;
    b.DrInitiator = false;
    b.ContactDrPublicKey = dr->publicKey;
    b.DrRootKey = root;
  }
  return pair;
}

}  // namespace vesk::client::testing
