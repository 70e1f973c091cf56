// How freed memory goes back to the system. With the allocator's defaults a
// freed block of more than 128 KiB at the top of the heap is handed back at
// once, and the next block of that size is mapped again; every hand-back
// stops all cores to flush their address caches, which on a virtual machine
// can cost more than the work itself. A ratchet state of a busy contact is
// about that size and is read, copied and written for every message.
#pragma once

#include <cstddef>

namespace vesk {

// Serves blocks under `largestHeapBlock` octets from the heap and keeps up to
// `keptFree` octets of freed heap in the process. Call before threads start.
void KeepFreedMemory(size_t largestHeapBlock, size_t keptFree);

// The client's setting: a file's chunk (up to 10 MB, sealed in several
// layers, each a buffer of its own) is served from the heap and its memory
// reused by the next chunk; mapped afresh, each chunk cost some 50,000 page
// faults and more time than its sealing. A following receiver hands back
// what a file left (ReturnFreedMemory).
inline void KeepFreedMemoryForClient() { KeepFreedMemory(size_t{64} << 20, size_t{64} << 20); }

// Hands the freed heap back to the system, for a long-lived process after a
// large transfer.
void ReturnFreedMemory();

}  // namespace vesk
