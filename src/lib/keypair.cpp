/*
 * Opens OpenPGP keys through RNP, generates new ones and converts key pairs to and from JSON.
 * CryptoKey::Parse is the one way to an opened key: stored key texts are Base64-decoded first, and
 * a newly built key passes through it too. NewKeyPair builds the binary secret key, parses it, has
 * checkGenerated inspect the result and only then exports both halves as Base64. Each CryptoKey
 * owns a separate RNP store, so opened keys share no key material with one another.
 */
#include "lib/keypair.h"

#include <algorithm>

#include "lib/pgp/errors.h"
#include "lib/pgp/inspect.h"
#include "lib/pgp/packet.h"
#include "lib/pgp/keygen.h"
#include "lib/pgp/rnp.h"
#include "lib/util/encoding.h"
#include "lib/util/secure.h"

namespace vesk {

using pgp::LayerError;
using pgp::RnpError;

namespace {

// Every key of the system carries this one user ID.
constexpr const char* kUserId = "name <mail>";

// The checks RNP makes on a freshly assembled key before it leaves this module:
// valid self-signatures, the algorithms and usages we meant, no expiry.
Status checkGenerated(const CryptoKey& key) {
  // This handle is borrowed from key, which frees it in its destructor; it must not be wrapped in
  // a KeyHandle here.
  rnp_key_handle_t primary = key.handle();
  // Runs an RNP predicate on k; fails unless it succeeds and holds.
  auto flag = [](rnp_key_handle_t k, rnp_result_t (*pred)(rnp_key_handle_t, bool*), const char* what) -> Status {
    bool v = false;
    if (auto r = pred(k, &v); r != RNP_SUCCESS) return std::unexpected(RnpError(r));
    if (!v) return Fail(what);
    return {};
  };
  auto allows = [](rnp_key_handle_t k, const char* usage) -> Status {
    bool v = false;
    if (auto r = pgp::Rnp().rnp_key_allows_usage(k, usage, &v); r != RNP_SUCCESS) return std::unexpected(RnpError(r));
    if (!v) return Fail(std::string("key cannot ") + usage);
    return {};
  };
  auto algIs = [](rnp_key_handle_t k, const char* want, const char* curve) -> Status {
    pgp::RnpString alg, crv;
    if (auto r = pgp::Rnp().rnp_key_get_alg(k, &alg.p); r != RNP_SUCCESS) return std::unexpected(RnpError(r));
    if (auto r = pgp::Rnp().rnp_key_get_curve(k, &crv.p); r != RNP_SUCCESS) return std::unexpected(RnpError(r));
    if (alg.str() != want || crv.str() != curve) return Fail("unexpected key algorithm " + alg.str() + "/" + crv.str());
    return {};
  };
  auto common = [&](rnp_key_handle_t k, const char* usage) -> Status {
    // Starts at 1, so that only a zero written by RNP, its value for no expiration, passes the
    // test below.
    uint32_t expiry = 1;
    if (auto s = flag(k, pgp::Rnp().rnp_key_is_valid, "key is not valid"); !s) return s;
    if (auto s = flag(k, pgp::Rnp().rnp_key_have_secret, "secret key missing"); !s) return s;
    if (auto s = allows(k, usage); !s) return s;
    if (auto r = pgp::Rnp().rnp_key_get_expiration(k, &expiry); r != RNP_SUCCESS) return std::unexpected(RnpError(r));
    if (expiry != 0) return Fail("key expires");
    return {};
  };

  if (auto s = algIs(primary, RNP_ALGNAME_EDDSA, "Ed25519"); !s) return s;
  if (auto s = common(primary, "sign"); !s) return s;
  if (auto s = allows(primary, "certify"); !s) return s;
  size_t subkeys = 0;
  if (auto r = pgp::Rnp().rnp_key_get_subkey_count(primary, &subkeys); r != RNP_SUCCESS)
    return std::unexpected(RnpError(r));
  // With exactly one subkey, index 0 below covers them all, and exportKey, which includes subkeys,
  // cannot carry one that went unchecked.
  if (subkeys != 1) return Fail("expected one subkey");
  rnp_key_handle_t rawSub = nullptr;
  if (auto r = pgp::Rnp().rnp_key_get_subkey_at(primary, 0, &rawSub); r != RNP_SUCCESS)
    return std::unexpected(RnpError(r));
  // Unlike the primary's handle, this one belongs to the caller; the wrapper frees it on every
  // return below.
  pgp::KeyHandle sub(rawSub);
  if (auto s = algIs(sub.get(), RNP_ALGNAME_ECDH, "Curve25519"); !s) return s;
  if (auto s = common(sub.get(), "encrypt"); !s) return s;
  // X25519 clears the three lowest bits and the top bit of the secret and sets the one below the
  // top; this confirms that the stored secret already has that form.
  if (auto s = flag(sub.get(), pgp::Rnp().rnp_key_25519_bits_tweaked, "Curve25519 secret not clamped"); !s) return s;
  return {};
}

// flags chooses the public or the secret half. The subkey is added in either case, since the
// primary only signs and certifies while the subkey encrypts. No armor flag is passed, so RNP
// writes binary packets, which become one Base64 text.
Result<std::string> exportKey(const CryptoKey& key, uint32_t flags) {
  pgp::SecretBytes out;
  auto output = pgp::OutputToBuffer(&out);
  if (!output) return std::unexpected(output.error());
  if (auto r = pgp::Rnp().rnp_key_export(key.handle(), output->get(), flags | RNP_KEY_EXPORT_SUBKEYS); r != RNP_SUCCESS)
    return std::unexpected(RnpError(r));
  // The output object writes into out, so it is ended before out is examined and encoded.
  output.value().reset();
  if (out.empty()) return Fail("empty key export");
  return Base64Encode(out.data(), out.size());
}

}  // namespace

Result<std::unique_ptr<CryptoKey>> CryptoKey::Parse(const uint8_t* data, size_t len) {
  // Only input that starts with a public or secret key packet, or that looks armored, goes on to
  // RNP; anything else gets this plain message instead of an import error.
  uint8_t tag = pgp::PeekTag(data, len);
  if (tag != pgp::kTagPublicKey && tag != pgp::kTagSecretKey && !pgp::LooksArmored(data, len))
    return Fail("not an OpenPGP key");
  // A new store for each call means that the keys found below can only come from this input. It is
  // declared before the key handles, so on every early return the handles go first.
  auto ffi = pgp::NewFfi();
  if (!ffi) return std::unexpected(ffi.error());
  auto input = pgp::InputFromMemory(data, len);
  if (!input) return std::unexpected(input.error());
  pgp::RnpString results;
  if (auto r = pgp::Rnp().rnp_import_keys(ffi->get(), input->get(),
                                          RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, &results.p);
      r != RNP_SUCCESS)
    return std::unexpected(RnpError(r));
  // Keys are listed in the order read: the first primary key is the one.
  auto parsed = ParseJson(results.str());
  if (!parsed || !parsed->contains("keys") || !(*parsed)["keys"].is_array()) return Fail("no key found");
  // Entries that are incomplete, cannot be located or are subkeys are skipped, not treated as
  // errors. A list of subkey, primary A, primary B therefore yields A; the failure after the loop
  // means that no entry qualified.
  for (const Json& k : (*parsed)["keys"]) {
    if (!k.contains("fingerprint") || !k["fingerprint"].is_string()) continue;
    std::string fp = k["fingerprint"].get<std::string>();
    rnp_key_handle_t raw = nullptr;
    if (pgp::Rnp().rnp_locate_key(ffi->get(), "fingerprint", fp.c_str(), &raw) != RNP_SUCCESS || !raw) continue;
    pgp::KeyHandle handle(raw);
    bool primary = false;
    if (pgp::Rnp().rnp_key_is_primary(handle.get(), &primary) != RNP_SUCCESS || !primary) continue;
    // Ownership of the store and the handle passes to the CryptoKey, whose destructor frees them;
    // without release() both would be freed twice.
    return std::unique_ptr<CryptoKey>(new CryptoKey(ffi->release(), handle.release()));
  }
  return Fail("no primary key found");
}

CryptoKey::~CryptoKey() {
  // The handle refers to a key inside the store, so it has to go before the store does.
  pgp::Rnp().rnp_key_handle_destroy(key_);
  pgp::Rnp().rnp_ffi_destroy(ffi_);
}

bool CryptoKey::IsPrivate() const {
  bool secret = false;
  // A failed query counts as "no secret", so callers cannot tell an RNP error from a public key.
  return pgp::Rnp().rnp_key_have_secret(key_, &secret) == RNP_SUCCESS && secret;
}

Result<std::string> KeyTextFingerprint(std::string_view keyText) {
  auto bin = Base64Decode(keyText);
  if (!bin) return Fail("key fingerprint", bin.error());
  auto key = CryptoKey::Parse(bin->data(), bin->size());
  if (!key) return Fail("key fingerprint", key.error());
  const std::string hex = (*key)->Fingerprint();
  if (hex.empty()) return Fail("key fingerprint: the key has none");
  std::string grouped;
  // A space goes before each group but the first: 40 digits become ten groups and nine spaces, 49
  // characters in all.
  for (size_t i = 0; i < hex.size(); i += 4) {
    if (i) grouped += ' ';
    grouped += hex.substr(i, 4);
  }
  return grouped;
}

Result<std::string> KeyIdentity(std::string_view keyText) {
  auto bin = Base64Decode(keyText);
  if (!bin) return Fail("key identity", bin.error());
  auto fp = pgp::PrimaryKeyFingerprint(bin->data(), bin->size());
  if (!fp) return Fail("key identity", fp.error());
  return fp;
}

std::string CryptoKey::Fingerprint() const {
  pgp::RnpString fp;
  // Failure is reported as an empty string, which KeyTextFingerprint turns into an error; other
  // callers have to test for it too.
  if (pgp::Rnp().rnp_key_get_fprint(key_, &fp.p) != RNP_SUCCESS) return {};
  return fp.str();
}

Result<std::shared_ptr<CryptoKey>> KeyPair::GetCryptoKeyObject() const {
  auto bin = Base64Decode(Private);
  if (!bin) return Fail("failed to decode private key", bin.error());
  auto key = CryptoKey::Parse(bin->data(), bin->size());
  // Wiped before the result is looked at, so the decoded secret is cleared whether or not parsing
  // worked. Parse's input object no longer exists by then.
  Wipe(bin->data(), bin->size());
  if (!key) return Fail("create key from binary failed", key.error());
  return std::shared_ptr<CryptoKey>(std::move(*key));
}

Result<KeyPair> NewKeyPair() {
  KeyPair kp;
  kp.Generated = Time::Now();
  // RNP judges "now" by time(), a coarser clock that may still show the
  // previous second; a key dated after it would not be valid yet.
  const int64_t created = std::min(kp.Generated.unix, UnixNow());
  // Only the key packet gets the earlier second. If Generated reads 1000 while time() still shows
  // 999, the key is dated 999 and kp.Generated stays 1000. The cast fits the packet's creation
  // time, a 32-bit count of seconds.
  auto secret = pgp::BuildSecretKey(kUserId, static_cast<uint32_t>(created));
  if (!secret) return Fail("key generation failed", secret.error());
  // Reading the built bytes back makes the checks and both exports work on the key as RNP
  // understood it, not as the builder meant it.
  auto key = CryptoKey::Parse(secret->data(), secret->size());
  if (!key) return Fail("key generation failed", key.error());
  if (auto s = checkGenerated(**key); !s) return Fail("key generation failed", s.error());

  bool hasPublic = false;
  if (auto r = pgp::Rnp().rnp_key_have_public((*key)->handle(), &hasPublic); r != RNP_SUCCESS || !hasPublic)
    return std::unexpected(
        LayerError("unable to extract public key", r != RNP_SUCCESS ? RnpError(r) : Error("public key missing")));
  auto pub = exportKey(**key, RNP_KEY_EXPORT_PUBLIC);
  if (!pub) return std::unexpected(LayerError("unable to serialize public key", pub.error()));
  auto priv = exportKey(**key, RNP_KEY_EXPORT_SECRET);
  if (!priv) return Fail("failed to serialize private key", priv.error());
  kp.Public = std::move(*pub);
  kp.Private = std::move(*priv);
  return kp;
}

OrderedJson KeyPairToJson(const KeyPair& kp) {
  OrderedJson j = OrderedJson::object();
  if (!kp.Public.empty()) j["public"] = kp.Public;
  if (!kp.Private.empty()) j["private"] = kp.Private;
  j["generated"] = FormatRFC3339Nano(kp.Generated);
  return j;
}

Result<KeyPair> KeyPairFromJson(const Json& j) {
  if (!j.is_object()) return Fail("json: cannot unmarshal non-object into KeyPair");
  KeyPair kp;
  // The list is built before the loop starts, so all three members are read even when the first
  // fails; the error returned is the first in this order. The key texts are not opened here; a bad
  // one shows up when it is used.
  for (Status st : {ReadString(j, "public", kp.Public), ReadString(j, "private", kp.Private),
                    ReadTime(j, "generated", kp.Generated)})
    if (!st) return Fail(st.error());
  return kp;
}

}  // namespace vesk
