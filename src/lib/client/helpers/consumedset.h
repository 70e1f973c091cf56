// What this identity has consumed from each contact, so that a repeat of a
// sealed message (a replayed post, an inbox file put back, an answer a
// server hands out again because its receipt never came) is dropped before
// any of its layers is opened: no password derivation per repeat.
//
// A message with a ratchet header is known by the sender's ratchet key, its
// number and a digest of its payload, all bound by the ratchet's
// authentication, so only an authentic message can take a place in the set.
// A message without one is known by the digest of its payload. Only messages
// that opened whole are noted.
//
// The set lives in the contact record (Peer::Consumed) and is stored and
// journaled with the ratchet state it goes with, so that after a crash the
// two always agree. It stays bounded: a ratchet entry is kept while the
// ratchet still keeps that message's key (once the key is gone, the repeat
// cannot be opened anyway); entries of messages without the ratchet layer,
// the newest kMaxUnratcheted.
#pragma once

#include <string>

#include "lib/client/peer.h"
#include "messages.pb.h"

namespace vesk::client::helpers {

inline constexpr size_t kMaxUnratcheted = 2000;

// The name of a sealed message from `peer` in its consumed set.
std::string ConsumedId(const Peer& peer, const vesklib::PackedUserMessage& packed);

bool WasConsumed(const Peer& peer, const std::string& id);

// Notes a message that opened whole.
void NoteConsumed(Peer& peer, const std::string& id);

// Drops the entries that no longer need keeping (see above).
void PruneConsumed(Peer& peer);

}  // namespace vesk::client::helpers
