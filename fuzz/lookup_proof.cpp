// A poll's lookup_signature as the server judges it. The first octet picks
// the form of the rest: 0 the field's text as it came, 1 binary signature
// packets that a client would put in Base64. The judge's clock is the
// signature's own date when it has one, so that a well-formed signature
// always reaches the check proper, not only the date check.
// Nothing may crash; no text is "missing" but the empty one; and a proof that
// holds for one server never holds for another.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fixed_key.h"
#include "lib/lookupproof.h"
#include "lib/pgp/inspect.h"
#include "lib/util/encoding.h"
#include "lib/util/time.h"

namespace {

// The statement of the seeds: the fixed key polled at this time at this server.
constexpr int64_t kStamped = 1797400000;
constexpr const char* kServerKey = "the server's key text";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string text = data[0] % 2 == 0 ? rest : vesk::Base64Encode(rest);
  int64_t now = vesk::UnixNow();
  if (auto sig = vesk::Base64Decode(text)) {
    if (auto created = vesk::pgp::SignatureCreationTime(sig->data(), sig->size())) now = *created;
  }
  using vesk::LookupProof;
  LookupProof got = vesk::CheckLookupProof(vesk::fuzz::kPublic, kStamped, text, kServerKey, now, 600);
  if ((got == LookupProof::kMissing) != text.empty()) std::abort();
  if (got == LookupProof::kValid &&
      vesk::CheckLookupProof(vesk::fuzz::kPublic, kStamped, text, "another server", now, 600) == LookupProof::kValid)
    std::abort();
  return 0;
}
