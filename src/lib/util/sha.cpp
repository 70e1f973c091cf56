#include "lib/util/sha.h"

#include <openssl/sha.h>

namespace vesk {

Bytes Sha256(const uint8_t* data, size_t len) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data, len, out.data());
  return out;
}

}  // namespace vesk
