/*
 * Cuts a buffer into numbered packets, writing every header first and then appending the data.
 */
#include "lib/buffersplit.h"

#include <algorithm>
#include <string>

namespace vesk {

Result<std::vector<Bytes>> BufferSplit(const Bytes& buffer, uint8_t parts) {
  size_t n = buffer.size(), p = parts;
  if (n < p) return Fail("too many parts(" + std::to_string(p) + ") for buffer len(" + std::to_string(n) + ")");
  if (p == 0) return Fail("too few parts(0) for buffer len(" + std::to_string(n) + ")");
  size_t step = n / p + 1;
  std::vector<Bytes> packets(p);
  packets[0] = {0x00, parts};
  for (size_t k = 1; k < p; ++k) packets[k] = {static_cast<uint8_t>(k)};
  // step * p exceeds n, so k stays below p: 4 octets in 4 parts give step 2, and packets 2 and 3
  // get no data.
  for (size_t k = 0; k * step < n; ++k) {
    size_t from = k * step, to = std::min((k + 1) * step, n);
    packets[k].insert(packets[k].end(), buffer.begin() + from, buffer.begin() + to);
  }
  return packets;
}

}  // namespace vesk
