/*
 * Tests the double ratchet from the bottom up: first the key derivation, X25519, HMAC, cipher and
 * sealing functions, then the message header, then whole sessions, their saved JSON and the limits
 * on kept keys. Most session tests hold no live session between messages. A Contact carries the
 * saved text, and each Send or Open rebuilds a session from it, so anything the save leaves out is
 * gone before the next message. Scenarios are tables of Steps that one test plays against a fresh
 * pair of contacts. Messages must be sent before they are opened, because openers look them up by
 * label.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/client/ratchet/drsession.h"
#include "lib/util/encoding.h"
#include "lib/util/random.h"

namespace vesk::client {
namespace {

// The result is dereferenced without a check, so pass only literals that are valid hex; B64 has
// the same precondition for base64.
Bytes H(std::string_view hex) { return *HexDecode(hex); }
Bytes B64(std::string_view text) { return *Base64Decode(text); }
Bytes Range(uint8_t from, uint8_t to) {
  Bytes b;
  // The counter is an int because `to` can be 0xff. A uint8_t would wrap from 255 to 0, stay at or
  // below `to` and never end the loop. Both ends are included, so Range(0xb0, 0xff) gives 80
  // octets.
  for (int v = from; v <= to; ++v) b.push_back(static_cast<uint8_t>(v));
  return b;
}

// ---------- primitives ----------

TEST(DRPrimitives, HkdfSha256Rfc5869) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    const char* okm;
  } cases[] = {
      {"basic", Bytes(22, 0x0b), Range(0x00, 0x0c), Range(0xf0, 0xf9),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long inputs", Range(0x00, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b"
       "8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"no salt, no info", Bytes(22, 0x0b), {}, {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The expected text also sets the requested length: 84 hex digits ask for 42 octets, 164 ask
    // for 82. Both exceed one 32-octet SHA-256 block, so the expand step has to chain blocks and
    // cut the last one short.
    Bytes want = H(c.okm);
    // The info parameter is text, so the octets are viewed as chars with an explicit length; Bytes
    // has no terminating zero to rely on.
    auto got = HkdfSha256(c.ikm, c.salt, std::string_view(reinterpret_cast<const char*>(c.info.data()), c.info.size()),
                          want.size());
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(HexEncode(*got), c.okm) << c.name;
  }
}

TEST(DRPrimitives, X25519Rfc7748) {
  // Scalar multiplication vector of section 5.2.
  auto out = X25519(H("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                    H("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(HexEncode(*out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  // The Diffie-Hellman example of section 6.1: both public keys and the shared secret.
  Bytes alice = H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bob = H("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alicePub = X25519PublicKey(alice);
  auto bobPub = X25519PublicKey(bob);
  ASSERT_TRUE(alicePub && bobPub);
  EXPECT_EQ(HexEncode(*alicePub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(HexEncode(*bobPub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key. Comparing k1 with the
  // known value and then with k2 shows that both directions reach the same secret.
  auto k1 = X25519(alice, *bobPub);
  auto k2 = X25519(bob, *alicePub);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(HexEncode(*k1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*k1, *k2);
}

TEST(DRPrimitives, X25519Refusals) {
  Bytes priv = H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // A low-order point gives an all-zero secret, which must not become key material.
  EXPECT_FALSE(X25519(priv, Bytes(32, 0)));
  // Wrong lengths are refused rather than padded or cut: a public key of 31 octets, a private key
  // of 33, and an empty private key when deriving the public one.
  EXPECT_FALSE(X25519(priv, Bytes(31, 9)));
  EXPECT_FALSE(X25519(Bytes(33, 1), Bytes(32, 9)));
  EXPECT_FALSE(X25519PublicKey(Bytes()));
}

TEST(DRPrimitives, HmacAndCtrKnownAnswers) {
  // RFC 4231 test case 1.
  Bytes data = ToBytes("Hi There");
  auto mac = HmacSha256(Bytes(20, 0x0b), data.data(), data.size());
  ASSERT_TRUE(mac);
  EXPECT_EQ(HexEncode(*mac), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // NIST SP 800-38A F.5.5, first block.
  Bytes iv = H("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  Bytes pt = H("6bc1bee22e409f96e93d7e117393172a");
  // Counter mode needs no padding, so the 16 octets of plaintext give exactly 16 octets of
  // ciphertext.
  auto ct = Aes256Ctr(H("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"), iv.data(), pt.data(),
                      pt.size());
  ASSERT_TRUE(ct);
  EXPECT_EQ(HexEncode(*ct), "601ec313775789a5b7a7f504bbf3d228");
}

TEST(DRPrimitives, GeneratedPairsAreClampedAndConsistent) {
  auto text = NewDRKeyPairText();
  ASSERT_TRUE(text);
  Bytes priv = B64(text->privateKey), pub = B64(text->publicKey);
  ASSERT_EQ(priv.size(), 32u);
  ASSERT_EQ(pub.size(), 32u);
  // X25519 clamping clears the low three bits of the first octet. In the last octet it clears the
  // top bit and sets the next one, so masking with 0xc0 must leave 0x40.
  EXPECT_EQ(priv[0] & 7, 0);
  EXPECT_EQ(priv[31] & 0xc0, 0x40);
  EXPECT_EQ(*X25519PublicKey(priv), pub);
  // A second pair must differ from the first, which a generator returning a constant would fail.
  EXPECT_NE(NewDRKeyPairText()->privateKey, text->privateKey);
}

TEST(DRPrimitives, SealAndOpen) {
  Bytes mk(32, 7), ad = ToBytes("header");
  auto sealed = DRSealMessage(mk, ToBytes("hello"), ad);
  ASSERT_TRUE(sealed);
  // The ciphertext is as long as the plaintext, here 5 octets, and the overhead is fixed. The IV
  // sits at the front and the tag at the back, which is why the cases below alter the first and
  // last octets to hit them.
  EXPECT_EQ(sealed->size(), 5 + kDRPayloadOverhead);
  EXPECT_EQ(ToString(*DROpenMessage(mk, *sealed, ad)), "hello");
  struct Case {
    const char* name;
    Bytes key, payload, ad;
    const char* error;
  } cases[] = {
      {"other key", Bytes(32, 8), *sealed, ad, "invalid signature"},
      {"other associated data", mk, *sealed, ToBytes("headex"), "invalid signature"},
      {"altered IV", mk, [&] { Bytes p = *sealed; p[0] ^= 1; return p; }(), ad, "invalid signature"},
      {"altered tag", mk, [&] { Bytes p = *sealed; p.back() ^= 1; return p; }(), ad, "invalid signature"},
      {"47 octets", mk, Bytes(sealed->begin(), sealed->begin() + 47), ad, "shorter than the 48"},
  };
  // Every mismatch of key, associated data, IV or tag reports the same signature error. Only a
  // payload too short to hold IV and tag, 47 octets against the 48 needed, is reported by its
  // length.
  for (const auto& c : cases) {
    auto r = DROpenMessage(c.key, c.payload, c.ad);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
  }
}

// ---------- header ----------

TEST(DRHeaderJson, EncodingAndParsing) {
  DRHeader h{Bytes(32, 0xab), 7, 300};
  EXPECT_EQ(h.ToJson(), "{\"dh\":\"" + Base64Encode(h.dh) + "\",\"n\":7,\"pn\":300}");
  // The binary form is n, then pn, then the key, with both numbers as 32-bit little-endian: 7
  // becomes 07000000, and 300, which is 0x012c, becomes 2c010000. Both peers must produce the same
  // octets from the same header.
  EXPECT_EQ(HexEncode(h.Encode()), "07000000" "2c010000" + HexEncode(Bytes(32, 0xab)));
  EXPECT_EQ(*DRHeader::FromJson(h.ToJson()), h);
  // Parsing accepts spaces, another key order and another case of the key names, so a header
  // spelled differently by a peer still gives an equal DRHeader.
  EXPECT_EQ(*DRHeader::FromJson(" { \"DH\" : \"" + Base64Encode(h.dh) + "\", \"pn\":300, \"n\":7 }"), h);

  // Numbers must be whole and fit 32 unsigned bits: 4294967296 is one past the end, and -1 and 1.5
  // are refused instead of being wrapped or rounded. A number given as a string, or a key given as
  // a number, is a type error.
  const char* bad[] = {
      "", "not json", "[1,2]", "{\"dh\":\"***\"}", "{\"n\":-1}", "{\"n\":4294967296}", "{\"pn\":1.5}",
      "{\"n\":\"1\"}", "{\"dh\":5}",
  };
  for (const char* text : bad) EXPECT_FALSE(DRHeader::FromJson(text)) << text;
  // The upper edge: 4294967295 is the largest value that fits. A null key is accepted here, unlike
  // a key of the wrong type.
  auto big = DRHeader::FromJson("{\"dh\":null,\"n\":4294967295,\"pn\":0}");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->n, 4294967295u);
}

// ---------- interop transcript ----------

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hands out the given pairs in order; a ratchet step beyond them is a test failure.
DRKeyPairSource Queue(std::deque<drLocalPair>& pairs) {
  // The deque is captured by reference, so it must outlive the source. That also lets the position
  // survive across sessions: the transcript test builds a new source for each message and still
  // draws the next unused pair.
  return [&pairs]() -> Result<drLocalPair> {
    if (pairs.empty()) return Fail("no more transcript key pairs");
    drLocalPair p = pairs.front();
    pairs.pop_front();
    return p;
  };
}

TEST(DRTranscript, BothSidesReplayByteForByte) {
  auto doc = nlohmann::json::parse(ReadFile(std::string(VESK_FIXTURES_DIR) + "/ratchet-vectors.json"));
  const std::string shared = doc["shared_key_base64"];
  auto pairsOf = [&](const char* key) {
    std::deque<drLocalPair> out;
    for (const auto& k : doc[key])
      out.emplace_back(B64(k["private_base64"].get<std::string>()), B64(k["public_base64"].get<std::string>()));
    return out;
  };
  std::deque<drLocalPair> initiatorPairs = pairsOf("initiator_ratchet_keys");
  // Both halves are copied out before the pop below. Left in the queue, this pair would be handed
  // out again at the initiator's first ratchet step and every later header would differ from the
  // transcript.
  std::deque<drLocalPair> responderPairs = pairsOf("responder_ratchet_keys");
  // The first initiator pair is the one the invitation stored, not a generated one.
  const std::string initPriv = Base64Encode(initiatorPairs.front().priv);
  const std::string initPub = Base64Encode(initiatorPairs.front().pub);
  initiatorPairs.pop_front();

  std::string initiatorState, responderState;
  // The two roles start from different material. The initiator passes its own stored pair and no
  // contact key; the responder passes only the initiator's public key and draws its own pair from
  // the queue. These arguments matter on the first call for each side, since afterwards the saved
  // state decides.
  auto session = [&](bool initiator) {
    return initiator ? GetDRSession(initiatorState, true, initPriv, initPub, shared, "", "initiator", Queue(initiatorPairs))
                     : GetDRSession(responderState, false, "", "", shared, initPub, "responder", Queue(responderPairs));
  };

  // Messages are indexed by plaintext, so the plaintexts must be unique; a duplicate would
  // overwrite an entry and make the count below come out under 7.
  std::map<std::string, nlohmann::json> byText;
  for (const auto& m : doc["messages"]) byText[m["plaintext"].get<std::string>()] = m;
  ASSERT_EQ(byText.size(), 7u);

  // Each step restores the session from the saved text, as every message does in the client.
  auto send = [&](const std::string& text) {
    const auto& m = byText.at(text);
    auto s = session(m["from"] == "initiator");
    ASSERT_TRUE(s) << s.error().text();
    auto msg = s->Encrypt(ToBytes(text));
    ASSERT_TRUE(msg) << text << ": " << msg.error().text();
    EXPECT_EQ(Base64Encode(msg->header.dh), m["header_dh_base64"].get<std::string>()) << text;
    EXPECT_EQ(msg->header.n, m["header_n"].get<uint32_t>()) << text;
    EXPECT_EQ(msg->header.pn, m["header_pn"].get<uint32_t>()) << text;
    EXPECT_EQ(msg->header.ToJson(), "{\"dh\":\"" + m["header_dh_base64"].get<std::string>() + "\",\"n\":" +
                                         std::to_string(m["header_n"].get<int>()) + ",\"pn\":" +
                                         std::to_string(m["header_pn"].get<int>()) + "}");
    // Equal ciphertext is possible only because sealing is deterministic for a given message key.
    // An IV drawn at random would make this comparison fail on every run.
    EXPECT_EQ(HexEncode(msg->ciphertext), m["payload_hex"].get<std::string>()) << text;
  };
  // Opens the transcript's own bytes, not ours.
  auto open = [&](const std::string& text) {
    const auto& m = byText.at(text);
    // The opener is the side that did not send, hence the inverted comparison. A failed ASSERT in
    // these lambdas leaves only the lambda, so later steps still run and may report follow-on
    // failures.
    auto s = session(m["from"] != "initiator");
    ASSERT_TRUE(s) << s.error().text();
    DRHeader h{B64(m["header_dh_base64"].get<std::string>()), m["header_n"].get<uint32_t>(),
               m["header_pn"].get<uint32_t>()};
    auto header = DRHeader::FromJson(h.ToJson());
    ASSERT_TRUE(header);
    auto pt = s->Decrypt(*header, H(m["payload_hex"].get<std::string>()));
    ASSERT_TRUE(pt) << text << ": " << pt.error().text();
    EXPECT_EQ(ToString(*pt), text);
  };

  // The order is part of the test. Opening m1 before m0 makes the responder keep the key for m0,
  // and each change of speaker makes the next opener take a ratchet step and draw a new pair.
  // Reordering the calls would consume the recorded pairs at other points and change the expected
  // octets.
  send("m0");
  send("m1");
  open("m1");
  open("m0");
  send("r0");
  send("r1");
  open("r0");
  open("r1");
  send("m2");
  open("m2");
  send("r2");
  open("r2");
  send("");
  open("");
  // Together with the queue's failure when it runs dry, this fixes the number of ratchet steps:
  // one too many fails inside the session, one too few leaves a pair behind.
  EXPECT_TRUE(initiatorPairs.empty());
  EXPECT_TRUE(responderPairs.empty());
}

// ---------- two contacts talking through save and load ----------

struct Contact {
  std::string state;  // the peer's DrStateJson
  bool initiator = false;
  std::string kpPrivate, kpPublic, rootKey, contactPublic;

  // Sessions are built from `state` on every call. The first call on an empty state creates a
  // session from the key fields and writes it to `state`; later calls load that text, so the key
  // fields no longer matter.
  Result<DRSession> Session() {
    return GetDRSession(state, initiator, kpPrivate, kpPublic, rootKey, contactPublic, "peer-uid");
  }
  // The session as saved; fails the test when it does not load.
  DRState Saved() {
    auto s = drSessionStorage(state).Load();
    EXPECT_TRUE(s && *s);
    // Two conditions must hold: the load succeeded, and it yielded a state. Otherwise a default
    // DRState is returned, so the caller runs on with the failure already recorded instead of
    // dereferencing nothing.
    return s && *s ? std::move(**s) : DRState();
  }
  Result<DRMessage> Send(const std::string& text) {
    auto s = Session();
    if (!s) return Fail(s.error());
    return s->Encrypt(ToBytes(text));
  }
  // The header crosses as JSON text, as it does on the wire.
  Result<std::string> Open(const DRMessage& m) {
    auto s = Session();
    if (!s) return Fail(s.error());
    auto header = DRHeader::FromJson(m.header.ToJson());
    if (!header) return Fail(header.error());
    auto pt = s->Decrypt(*header, m.ciphertext);
    if (!pt) return Fail(pt.error());
    return ToString(*pt);
  }
};

// A = the side that started the invitation, B = the side that answered it.
std::pair<Contact, Contact> NewContacts() {
  // Sets up what an invitation leaves behind: both sides share one random root key, A owns the
  // ratchet pair, and B knows only its public half. B gets no pair of its own here; the session
  // makes one when it is first created.
  auto pair = NewDRKeyPairText();
  std::string root = Base64Encode(RandomBytes(32));
  Contact a, b;
  a.initiator = true;
  a.kpPrivate = pair->privateKey;
  a.kpPublic = pair->publicKey;
  a.rootKey = b.rootKey = root;
  b.contactPublic = pair->publicKey;
  return {a, b};
}

enum class Op { Send, SendDiscarded, Open };
enum class Tamper { None, PayloadLastByte, PayloadFirstByte, Truncate47, HeaderN, HeaderPN, HeaderDH };

// In n, pn, kept and stepped, -1 means the scenario does not care and the check is skipped. Zero
// is a real expectation, for example n = 0 for the first message of a chain.
struct Step {
  Op op;
  char side;          // 'A' or 'B': who sends, or who opens
  std::string label;  // plaintext and name of the message
  int count = 1;      // SendDiscarded: how many messages are sent and lost
  Tamper tamper = Tamper::None;
  std::string error = {};  // Open: expected error text (substring); empty for success
  int n = -1, pn = -1;     // Send: expected header numbers
  int kept = -1;           // Open: kept keys afterwards
  int stepped = -1;        // Open: 1 when the opener's ratchet pair changed, 0 when not
};

Step Send(char side, std::string label, int n = -1, int pn = -1) {
  return {Op::Send, side, std::move(label), 1, Tamper::None, "", n, pn};
}
// Lost messages still advance the sender's chain, so after Lose('A', 1000) the next message has n
// = 1000. A receiver with nothing opened must then skip 1000 keys, which is exactly the limit; the
// message after it would need 1001 and is refused until the earlier one has been opened.
Step Lose(char side, int count) { return {Op::SendDiscarded, side, "", count}; }
// `stepped` tells the roles apart. B already made its pair from A's public key when its session
// was created, so A's first message causes no step in B, while B's first message carries a key new
// to A and does step A.
Step Open(char side, std::string label, int kept = -1, int stepped = -1) {
  return {Op::Open, side, std::move(label), 1, Tamper::None, "", -1, -1, kept, stepped};
}
// The error text must not be empty, because an empty one marks a step that has to succeed.
Step Refuse(char side, std::string label, std::string error, Tamper t = Tamper::None) {
  return {Op::Open, side, std::move(label), 1, t, std::move(error)};
}

// Labels are the keys under which sent messages are stored, so within one scenario each sent label
// must be unique; reusing one would replace the earlier message.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// The kept counts include the key of the opened message itself, since keys are not removed on use.
// Opening a5 first stores keys 0 to 4 plus its own, 6 in all, and opening the others then adds
// none. Across chains, c0 arrives with pn = 3 after only a0 was opened: the 1 kept key grows by
// those of a1, a2 and c0 to 4.
const Scenario kScenarios[] = {
    {"first messages; the answer steps the initiator",
     {Send('A', "a0", 0, 0), Open('B', "a0", 1, 0), Send('B', "b0", 0, 0), Open('A', "b0", 1, 1)}},
    {"the answering side may speak first",
     {Send('B', "b0", 0, 0), Open('A', "b0", 1, 1), Send('A', "a0", 0, 0), Open('B', "a0", 1, 1)}},
    {"ratchet steps in turn",
     {Send('A', "a0"), Open('B', "a0", -1, 0), Send('B', "b0", 0, 0), Open('A', "b0", -1, 1), Send('A', "a1", 0, 1),
      Open('B', "a1", -1, 1), Send('B', "b1", 0, 1), Open('A', "b1", -1, 1), Send('A', "a2", 0, 1),
      Open('B', "a2", 3, 1)}},
    {"out of order within a chain",
     {Send('A', "a0"), Send('A', "a1"), Send('A', "a2"), Send('A', "a3"), Send('A', "a4"), Send('A', "a5", 5, 0),
      Open('B', "a5", 6), Open('B', "a0", 6), Open('B', "a3", 6), Open('B', "a1", 6), Open('B', "a4", 6),
      Open('B', "a2", 6), Send('A', "a6", 6, 0), Open('B', "a6", 7)}},
    {"out of order across chains",
     {Send('A', "a0"), Send('A', "a1"), Send('A', "a2"), Open('B', "a0", 1), Send('B', "b0"), Open('A', "b0", 1, 1),
      Send('A', "c0", 0, 3), Open('B', "c0", 4, 1), Open('B', "a2", 4, 0), Open('B', "a1", 4, 0),
      Send('B', "b1", 0, 1), Send('B', "b2", 1, 1), Open('A', "b2", 3, 1), Open('A', "b1", 3, 0)}},
    {"a repeated delivery opens again",
     {Send('A', "a0"), Send('A', "a1"), Open('B', "a0", 1), Open('B', "a0", 1), Open('B', "a1", 2), Open('B', "a0", 2),
      Open('B', "a1", 2)}},
    {"MaxSkip: 1001 refused, 1000 kept",
     {Lose('A', 1000), Send('A', "x1000", 1000, 0), Send('A', "x1001", 1001, 0),
      Refuse('B', "x1001", "too many messages"), Open('B', "x1000", 1001, 0), Open('B', "x1001", 1002, 0)}},
    {"MaxSkip also bounds the rest of the previous chain",
     {Lose('A', 1000), Send('A', "a", 1000, 0), Send('B', "b"), Open('A', "b"), Send('A', "c", 0, 1001),
      Refuse('B', "c", "too many messages"), Open('B', "a", 1001, 0), Open('B', "c", 1002, 1)}},
    {"tampering changes nothing and the genuine message still opens",
     {Send('A', "a0"), Send('A', "a1"), Refuse('B', "a0", "can't decrypt: invalid signature", Tamper::PayloadLastByte),
      Refuse('B', "a0", "can't decrypt: invalid signature", Tamper::PayloadFirstByte),
      Refuse('B', "a0", "can't decrypt: invalid signature", Tamper::HeaderN),
      Refuse('B', "a0", "can't decrypt: invalid signature", Tamper::HeaderPN),
      Refuse('B', "a0", "can't decrypt: invalid signature", Tamper::HeaderDH),
      Refuse('B', "a0", "shorter than the 48", Tamper::Truncate47), Open('B', "a1", 2), Open('B', "a0", 2),
      Refuse('B', "a0", "can't decrypt skipped message: invalid signature", Tamper::PayloadLastByte),
      Open('B', "a0", 2)}},
    {"an empty plaintext",
     {Send('A', ""), Open('B', "", 1)}},
};

TEST(DRSessionScenarios, Table) {
  for (const auto& sc : kScenarios) {
    SCOPED_TRACE(sc.name);
    auto [a, b] = NewContacts();
    std::map<std::string, DRMessage> sent;
    int index = 0;
    for (const auto& st : sc.steps) {
      SCOPED_TRACE("step " + std::to_string(index++) + " " + st.side + " " + st.label);
      Contact& self = st.side == 'A' ? a : b;
      if (st.op == Op::SendDiscarded) {
        for (int i = 0; i < st.count; ++i) ASSERT_TRUE(self.Send("lost"));
        continue;
      }
      if (st.op == Op::Send) {
        auto m = self.Send(st.label);
        ASSERT_TRUE(m) << m.error().text();
        EXPECT_EQ(m->ciphertext.size(), st.label.size() + kDRPayloadOverhead);
        if (st.n >= 0) { EXPECT_EQ(m->header.n, static_cast<uint32_t>(st.n)); }
        if (st.pn >= 0) { EXPECT_EQ(m->header.pn, static_cast<uint32_t>(st.pn)); }
        sent[st.label] = *m;
        continue;
      }
      // A copy, so that tampering leaves the stored message genuine for later steps that open it.
      DRMessage m = sent.at(st.label);
      switch (st.tamper) {
        case Tamper::None: break;
        case Tamper::PayloadLastByte: m.ciphertext.back() ^= 0x01; break;
        case Tamper::PayloadFirstByte: m.ciphertext.front() ^= 0x80; break;
        case Tamper::Truncate47: m.ciphertext.resize(47); break;
        case Tamper::HeaderN: m.header.n += 1; break;
        // Changing pn within a chain does not alter which message key fits, so this refusal
        // depends on the header being authenticated together with the payload.
        case Tamper::HeaderPN: m.header.pn += 1; break;
        // A key the receiver has never seen makes it attempt a ratchet step, so this case also
        // shows that a step is not saved when the message turns out not to open.
        case Tamper::HeaderDH: m.header.dh = *X25519PublicKey(RandomBytes(32)); break;
      }
      ASSERT_TRUE(self.Session());  // a first session is created and saved here, not by the step
      const std::string before = self.state;
      const Bytes pairBefore = self.Saved().dhs.pub;
      auto pt = self.Open(m);
      if (!st.error.empty()) {
        ASSERT_FALSE(pt) << "opened: " << *pt;
        EXPECT_NE(pt.error().text().find(st.error), std::string::npos) << pt.error().text();
        EXPECT_EQ(self.state, before) << "a failure must leave the saved state as it was";
        continue;
      }
      ASSERT_TRUE(pt) << pt.error().text();
      EXPECT_EQ(*pt, st.label);
      DRState after = self.Saved();
      if (st.kept >= 0) { EXPECT_EQ(after.skipped.size(), static_cast<size_t>(st.kept)); }
      // A ratchet step replaces the session's own pair, so a changed public half is the sign that
      // one happened.
      if (st.stepped >= 0) { EXPECT_EQ(after.dhs.pub != pairBefore, st.stepped == 1); }
    }
  }
}

// The same session object, not reloaded, after a failure: nothing moved.
TEST(DRSessionScenarios, FailureLeavesTheSessionAsItWas) {
  auto [a, b] = NewContacts();
  auto m0 = *a.Send("a0");
  auto m1 = *a.Send("a1");
  auto session = b.Session();
  ASSERT_TRUE(session);
  // The live session writes through to b.state, so `b` must stay in place while the session is in
  // use. The test compares both copies, the one in memory and the saved text, because a failure
  // could disturb either one alone.
  const std::string before = b.state;
  DRMessage forged = m1;
  forged.header.dh = *X25519PublicKey(RandomBytes(32));  // would step the ratchet
  // Here the header is genuine and only the tag is wrong. Decrypt has to go past a0 to reach the
  // key for a1 before it can notice, so the skipped key and the advanced chain must be dropped
  // again.
  DRMessage altered = m1;
  altered.ciphertext.back() ^= 1;
  for (const DRMessage* bad : {&forged, &altered}) {
    EXPECT_FALSE(session->Decrypt(bad->header, bad->ciphertext));
    EXPECT_EQ(EncodeDRState(session->State()), before);
    EXPECT_EQ(b.state, before);
  }
  EXPECT_EQ(ToString(*session->Decrypt(m1.header, m1.ciphertext)), "a1");
  EXPECT_EQ(ToString(*session->Decrypt(m0.header, m0.ciphertext)), "a0");
  EXPECT_EQ(EncodeDRState(session->State()), b.state);
}

// ---------- state JSON ----------

TEST(DRStateJson, NewInitiatorStateIsWrittenExactly) {
  auto [a, b] = NewContacts();
  auto s = a.Session();
  ASSERT_TRUE(s) << s.error().text();
  const std::string root = a.rootKey;
  // A new initiator starts its root, sending and receiving chains from the same shared key and
  // knows no remote key yet, hence the null dhr_pub. The comparison covers the exact text, so key
  // order and spacing are part of the format.
  EXPECT_EQ(a.state, "{\"dhr_pub\":null,\"dhs_priv\":\"" + a.kpPrivate + "\",\"dhs_pub\":\"" + a.kpPublic +
                         "\",\"root_ch_ck\":\"" + root + "\",\"send_ch_ck\":\"" + root +
                         "\",\"send_ch_n\":0,\"recv_ch_ck\":\"" + root +
                         "\",\"recv_ch_n\":0,\"pn\":0,\"mk_skipped\":{},\"max_skip\":1000,\"max_keep\":2000,"
                         "\"max_mks_per_session\":2000,\"step\":0,\"keys_count\":0}");
  // The answering side is saved at once too, already with its own pair and sending chain.
  ASSERT_TRUE(b.Session());
  // B's receiving chain equals the shared key because A's first sending chain does too; that match
  // is what lets B open A's first message. B's root and sending chain have already moved on,
  // through the step it took with its own new pair.
  DRState bs = b.Saved();
  EXPECT_EQ(Base64Encode(bs.dhr), a.kpPublic);
  EXPECT_EQ(Base64Encode(bs.recvCK), root);
  EXPECT_NE(Base64Encode(bs.sendCK), root);
  EXPECT_NE(Base64Encode(bs.rootCK), root);
}

TEST(DRStateJson, SaveLoadSaveGivesTheSameText) {
  auto [a, b] = NewContacts();
  // Kept keys in two chains, with message numbers whose text order differs from their numeric order.
  std::vector<DRMessage> first, second;
  for (int i = 0; i < 12; ++i) first.push_back(*a.Send("a" + std::to_string(i)));
  // Opening number 11 first stores keys 0 to 11, twelve in all, and opening number 3 adds none.
  // The later exchange moves A to a new chain, where opening number 2 stores three more: 15 keys
  // in two chains.
  ASSERT_TRUE(b.Open(first[11]));
  ASSERT_TRUE(b.Open(first[3]));
  ASSERT_TRUE(b.Send("b0"));
  auto b0 = b.Send("b1");
  ASSERT_TRUE(a.Open(*b0));
  for (int i = 0; i < 3; ++i) second.push_back(*a.Send("c" + std::to_string(i)));
  ASSERT_TRUE(b.Open(second[2]));

  const std::string text = b.state;
  auto loaded = drSessionStorage(b.state).Load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->skipped.size(), 15u);
  EXPECT_EQ((*loaded)->skipped.chains().size(), 2u);
  std::string again;
  ASSERT_TRUE(drSessionStorage(again).Save(**loaded));
  EXPECT_EQ(again, text);

  // The same state in another spelling (spaces, indentation) reads the same.
  std::string spaced = nlohmann::ordered_json::parse(text).dump(1);
  auto fromSpaced = drSessionStorage(spaced).Load();
  ASSERT_TRUE(fromSpaced && *fromSpaced) << spaced.substr(0, 200);
  std::string respelled;
  ASSERT_TRUE(drSessionStorage(respelled).Save(**fromSpaced));
  EXPECT_EQ(respelled, text);
  // Sequence numbers decide which keys are dropped first, so they must come out the same however
  // the JSON was spelled.
  for (size_t i = 0; i < (*loaded)->skipped.size(); ++i)
    EXPECT_EQ((*loaded)->skipped.entries()[i].seq, (*fromSpaced)->skipped.entries()[i].seq);

  auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dhr_pub", "dhs_priv", "dhs_pub", "root_ch_ck", "send_ch_ck", "send_ch_n",
                                            "recv_ch_ck", "recv_ch_n", "pn", "mk_skipped", "max_skip", "max_keep",
                                            "max_mks_per_session", "step", "keys_count"}));
  std::vector<std::string> groups, numbers;
  for (auto g = doc["mk_skipped"].begin(); g != doc["mk_skipped"].end(); ++g) {
    groups.push_back(g.key());
    // Decoding and encoding again gives back the same text only if the group name was lower case
    // to begin with.
    EXPECT_EQ(g.key(), HexEncode(*HexDecode(g.key())));  // lower-case hex
    // Only the chain with twelve keys is collected; it has two-digit numbers and so shows the
    // ordering.
    if (g.value().size() == 12)
      for (auto m = g.value().begin(); m != g.value().end(); ++m) numbers.push_back(m.key());
  }
  EXPECT_TRUE(std::is_sorted(groups.begin(), groups.end()));
  // Message numbers are sorted as text, not as numbers, so "10" and "11" come before "2". Saving
  // them in numeric order would change the text on every round trip with another writer that sorts
  // them as text.
  EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"}));

  // Kept keys still open their messages after the round trip.
  for (int i : {0, 10, 5}) EXPECT_EQ(*b.Open(first[i]), "a" + std::to_string(i));
  EXPECT_EQ(*b.Open(second[0]), "c0");
}

TEST(DRStateJson, LoadErrors) {
  auto [a, b] = NewContacts();
  ASSERT_TRUE(a.Session());
  auto good = nlohmann::ordered_json::parse(a.state);
  // Each case changes one key of an otherwise valid state, so the reported error can only come
  // from that key.
  auto with = [&](const char* key, nlohmann::ordered_json value) {
    auto d = good;
    d[key] = std::move(value);
    return d.dump();
  };
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"{", "drSessionStorage.Load: decode JSON: "},
      {"[]", "drSessionStorage.Load: decode JSON: "},
      {with("mk_skipped", {{"zz", {{"0", Base64Encode(Bytes(32, 1))}}}}), "drSessionStorage.Load: decode skipped key hex: "},
      {with("mk_skipped", {{"abcd", {{"x1", Base64Encode(Bytes(32, 1))}}}}), "drSessionStorage.Load: decode JSON: "},
      {with("mk_skipped", {{"abcd", {{"4294967296", Base64Encode(Bytes(32, 1))}}}}), "drSessionStorage.Load: decode JSON: "},
      {with("mk_skipped", {{"abcd", {{"1", "!!"}}}}), "drSessionStorage.Load: decode JSON: "},
      {with("mk_skipped", {{"abcd", {{"1", nullptr}}}}), "drSessionStorage.Load: decode JSON: "},
      {with("mk_skipped", {{"abcd", {{"1", Base64Encode(Bytes(16, 1))}}}}),
       "drSessionStorage.Load: decode skipped keys: message key 1 of abcd must be 32 octets, got 16"},
      {with("mk_skipped", "x"), "drSessionStorage.Load: decode JSON: "},
      {with("send_ch_n", -1), "drSessionStorage.Load: decode JSON: "},
      {with("recv_ch_n", 4294967296ull), "drSessionStorage.Load: decode JSON: "},
      {with("max_mks_per_session", "2000"), "drSessionStorage.Load: decode JSON: "},
      {with("root_ch_ck", "not base64"), "drSessionStorage.Load: decode JSON: "},
      {with("dhs_priv", nullptr), "drSessionStorage.Load: decode ratchet keys: dhs_priv must be 32 octets"},
      {with("dhr_pub", Base64Encode(Bytes(31, 1))), "drSessionStorage.Load: decode ratchet keys: dhr_pub"},
  };
  for (const auto& c : cases) {
    std::string state = c.text;
    // The key fields passed here are valid, so a new session could have been created. A saved
    // state that cannot be read must instead be an error and stay untouched, since replacing it
    // would discard the chains and kept keys of an existing conversation.
    auto r = GetDRSession(state, true, a.kpPrivate, a.kpPublic, a.rootKey, "", "peer-uid");
    ASSERT_FALSE(r) << c.text;
    // rfind with position 0 tests for a prefix, so messages ending in a parser's own wording can
    // be matched by their fixed beginning.
    EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
    EXPECT_EQ(state, c.text);
  }
  // Keys are matched ignoring case, and a missing key keeps its default.
  auto d = good;
  d["MAX_SKIP"] = d["max_skip"];
  d.erase("max_skip");
  d.erase("step");
  std::string state = d.dump();
  auto r = drSessionStorage(state).Load();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->maxSkip, 1000u);
}

// ---------- limits on kept keys ----------

// Rewrites one number of the saved state, as a state from another client could hold it.
void SetSaved(Contact& c, const char* key, int64_t value) {
  // The ordered parser keeps the key order, so only the chosen number changes. Call this after a
  // session has been saved, because an empty state does not parse.
  auto d = nlohmann::ordered_json::parse(c.state);
  d[key] = value;
  c.state = d.dump();
}

TEST(DRKeptKeys, CountLimitDropsTheOldestAndTheirMessagesFail) {
  auto [a, b] = NewContacts();
  std::vector<DRMessage> m;
  for (int i = 0; i < 6; ++i) m.push_back(*a.Send("a" + std::to_string(i)));
  ASSERT_TRUE(b.Session());
  // With a limit of 3, opening m[5] derives keys 0 to 5 and keeps the newest three: 3, 4 and 5.
  // Messages 3 and 4 therefore still open.
  SetSaved(b, "max_mks_per_session", 3);
  ASSERT_TRUE(b.Open(m[5]));
  EXPECT_EQ(b.Saved().skipped.size(), 3u);
  EXPECT_EQ(*b.Open(m[3]), "a3");
  EXPECT_EQ(*b.Open(m[4]), "a4");
  const std::string before = b.state;
  // Number 0 lies behind the receiving chain, which has already moved past 5, and its key was
  // dropped. A chain cannot be run backwards, so the message is lost for good, and the attempt
  // must not alter the state.
  auto gone = b.Open(m[0]);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "bad until: probably an out-of-order message that was deleted");
  EXPECT_EQ(b.state, before);
}

TEST(DRKeptKeys, AgeLimitCountsFromTheKeyCounter) {
  auto [a, b] = NewContacts();
  ASSERT_TRUE(b.Session());
  SetSaved(b, "max_keep", 3);
  // Each opened message keeps its key; keys at least three behind the counter go.
  const size_t keptAfter[] = {1, 2, 2, 2, 2};
  // The counter rises by one per opened message. At the third it reaches 3, so the first key is
  // three behind and goes, leaving two; from then on each new key pushes out one old one.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(b.Open(*a.Send("a")));
    EXPECT_EQ(b.Saved().skipped.size(), keptAfter[i]) << i;
    EXPECT_EQ(b.Saved().keysCount, static_cast<uint64_t>(i + 1));
  }
}

// Sequence numbers are not saved. Numbering loaded keys from zero would put
// them all at or below (counter - MaxKeep) once a session has kept MaxKeep keys
// in its life, and the next message would wipe every key still waiting for an
// out-of-order delivery.
TEST(DRKeptKeys, AgeLimitSparesWaitingKeysOfALongLivedSession) {
  auto [a, b] = NewContacts();
  std::vector<DRMessage> m;
  for (int i = 0; i < 4; ++i) m.push_back(*a.Send("a" + std::to_string(i)));
  ASSERT_TRUE(b.Open(m[3]));
  // With the counter at 50000 and the default max_keep of 2000, keys at or below 48000 are
  // dropped. The four loaded keys must be numbered close to the counter to survive; with the key
  // of a4 they make five.
  SetSaved(b, "keys_count", 50000);
  ASSERT_TRUE(b.Open(*a.Send("a4")));
  EXPECT_EQ(b.Saved().skipped.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*b.Open(m[i]), "a" + std::to_string(i));
}

// ---------- GetDRSession ----------

TEST(GetDRSession, ChoosesAndReportsAsDocumented) {
  auto [a, b] = NewContacts();
  const std::string good = a.kpPrivate;
  struct Case {
    const char* name;
    bool initiator;
    std::string priv, pub, root, contact;
    const char* error;  // nullptr: a session is created
  } cases[] = {
      {"initiator", true, a.kpPrivate, a.kpPublic, a.rootKey, "", nullptr},
      {"answering side", false, "", "", b.rootKey, b.contactPublic, nullptr},
      {"initiator without private key", true, "", a.kpPublic, a.rootKey, b.contactPublic,
       "GetDRSession: peer peer-uid has no DR keys configured"},
      {"answering side without contact key", false, a.kpPrivate, a.kpPublic, a.rootKey, "",
       "GetDRSession: peer peer-uid has no DR keys configured"},
      {"bad DrKpPrivate", true, "@@", a.kpPublic, a.rootKey, "", "GetDRSession: decode DrKpPrivate: illegal base64"},
      {"bad DrKpPublic", true, a.kpPrivate, "@@", a.rootKey, "", "GetDRSession: decode DrKpPublic: illegal base64"},
      {"bad DrRootKey, initiator", true, a.kpPrivate, a.kpPublic, "@@", "",
       "GetDRSession: decode DrRootKey: illegal base64"},
      {"bad ContactDrPublicKey", false, "", "", b.rootKey, "@@",
       "GetDRSession: decode ContactDrPublicKey: illegal base64"},
      {"bad DrRootKey, answering side", false, "", "", "@@", b.contactPublic,
       "GetDRSession: decode DrRootKey: illegal base64"},
      {"no root key", true, a.kpPrivate, a.kpPublic, "", "", "sharedKey mustn't be empty"},
      {"no root key, answering side", false, "", "", "", b.contactPublic, "sharedKey mustn't be empty"},
      {"short private key", true, Base64Encode(Bytes(16, 1)), a.kpPublic, a.rootKey, "",
       "local ratchet key pair must have 32-octet keys"},
  };
  // The role decides which keys are needed: the initiator its own private key, the answering side
  // the contact's public key. Two cases supply the other role's key as well and must still be
  // refused, so the function does not fall back to the other role.
  for (const auto& c : cases) {
    std::string state;
    auto s = GetDRSession(state, c.initiator, c.priv, c.pub, c.root, c.contact, "peer-uid");
    if (!c.error) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().text();
      EXPECT_FALSE(state.empty()) << c.name << ": a new session is saved at once";
      // A saved state wins over every key field.
      std::string saved = state;
      // The role is flipped and all key fields are empty, which would fail for a new session.
      // Success with the same ratchet key shows that the session came from the saved text, and
      // loading must not rewrite that text.
      auto again = GetDRSession(state, !c.initiator, "", "", "", "", "peer-uid");
      ASSERT_TRUE(again) << c.name;
      EXPECT_EQ(again->State().dhs.pub, s->State().dhs.pub);
      EXPECT_EQ(state, saved);
      continue;
    }
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().text().rfind(c.error, 0), 0u) << c.name << ": " << s.error().text();
    // A refused creation must leave the state empty. Anything written here would be taken for a
    // saved session by the next call, and corrected key fields would then be ignored.
    EXPECT_TRUE(state.empty()) << c.name;
  }
  EXPECT_EQ(a.kpPrivate, good);
}

}  // namespace
}  // namespace vesk::client
