/*
 * Tunes the C library's malloc through mallopt, which takes int values, so larger sizes are cut to
 * INT_MAX.
 */
#include "lib/util/heap.h"

#include <malloc.h>

#include <climits>

namespace vesk {

void KeepFreedMemory(size_t largestHeapBlock, size_t keptFree) {
  auto clamp = [](size_t v) { return static_cast<int>(v > INT_MAX ? INT_MAX : v); };
  mallopt(M_MMAP_THRESHOLD, clamp(largestHeapBlock));
  mallopt(M_TRIM_THRESHOLD, clamp(keptFree));
}

void ReturnFreedMemory() { malloc_trim(0); }

}  // namespace vesk
