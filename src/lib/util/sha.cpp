/*
 * Computes SHA-256 through OpenSSL, either in one call or with a stream whose context is ready
 * from construction, takes pieces in order through Update and gives its digest once, through
 * Final.
 */
#include "lib/util/sha.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace vesk {

Bytes Sha256(const uint8_t* data, size_t len) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data, len, out.data());
  return out;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

// A moved-from stream holds a null context, which EVP_MD_CTX_free ignores.
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::Update(const uint8_t* data, size_t len) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, len);
}

Bytes Sha256Stream::Final() {
  Bytes out(SHA256_DIGEST_LENGTH);
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n);
  return out;
}

}  // namespace vesk
