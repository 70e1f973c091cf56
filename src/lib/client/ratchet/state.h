// The state of one Double Ratchet session. A plain value type: not
// thread-safe, a session is used by one thread at a time. Its saved form is
// in statejson.h, its parts in header.h and skippedkeys.h.
#pragma once

#include <cstdint>

#include "lib/client/ratchet/crypto.h"
#include "lib/client/ratchet/header.h"
#include "lib/client/ratchet/skippedkeys.h"
#include "lib/util/encoding.h"

namespace vesk::client {

// Limits of a new session; a restored session keeps the ones it saved.
inline constexpr uint64_t kDRMaxSkip = 1000;
inline constexpr uint64_t kDRMaxKeep = 2000;
inline constexpr int64_t kDRMaxMessageKeysPerSession = 2000;

// One session's state. Secrets are wiped when the state is destroyed.
struct DRState {
  Bytes dhr;  // the contact's current ratchet public key; empty when none yet
  drLocalPair dhs;
  Bytes rootCK;
  Bytes sendCK;
  uint32_t sendN = 0;
  Bytes recvCK;
  uint32_t recvN = 0;
  uint32_t pn = 0;
  DRSkippedKeys skipped;
  uint64_t maxSkip = kDRMaxSkip;
  uint64_t maxKeep = kDRMaxKeep;
  int64_t maxMessageKeysPerSession = kDRMaxMessageKeysPerSession;
  uint64_t step = 0;       // carried through save and load; nothing changes it
  uint64_t keysCount = 0;  // the sequence number the next kept key receives

  DRState() = default;
  DRState(const DRState&) = default;
  DRState(DRState&&) noexcept = default;
  DRState& operator=(const DRState&) = default;
  DRState& operator=(DRState&&) noexcept = default;
  ~DRState() { WipeBytes(rootCK); WipeBytes(sendCK); WipeBytes(recvCK); }
};

}  // namespace vesk::client
