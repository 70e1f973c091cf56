// Splitting an octet string into numbered packets. Packet 0 starts
// with 0x00 and the packet count, packet k (k >= 1) with the octet k; the data
// follows, cut in steps of len / count + 1 octets, so the last packets may
// hold only their header. Nothing here joins packets back. Pure, thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/util/encoding.h"

namespace vesk {

// Fails with "too many parts(P) for buffer len(N)" when N < P, and with
// "too few parts(0) for buffer len(N)" for a count of 0.
Result<std::vector<Bytes>> BufferSplit(const Bytes& buffer, uint8_t parts);

}  // namespace vesk
