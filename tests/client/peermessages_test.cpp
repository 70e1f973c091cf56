// Sealing for a contact and opening on the contact's side, across the layer
// combinations a contact record can hold, and the file chunking builder.
#include "lib/client/peermessages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "client/msgdb_testutil.h"
#include "client/peerpair_fixture.h"
#include "lib/client/config.h"
#include "lib/log.h"
#include "lib/schema.h"
#include "lib/symcrypt.h"

namespace vesk::client {
namespace {

using testing::Layers;
using testing::MakePeerPair;
using testing::PeerPair;

// Collects the events of every logger while alive.
class LogCapture {
 public:
  // The sink keeps a pointer to this object, so it must stay at its address while installed.
  // Create it after the set-up steps whose events should not be counted.
  LogCapture() {
    SetLogSink([this](const LogEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    });
  }
  // Runs before the members are destroyed, so a later event cannot reach a dead mutex or vector.
  ~LogCapture() { SetLogSink(nullptr); }
  std::vector<LogEvent> Events() {
    // The copy is made under the lock, so callers can inspect it while logging goes on.
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<LogEvent> events_;
};

// The sender is the contact record on the sending side, such as alice's record of bob. Its
// MyIdentity supplies the from field and its ContactLookupKey the destination.
vesklib::UserMessage TextFrom(const Peer& sender, const std::string& text) {
  return BuildSimpleUserMessage(sender, ToBytes(text));
}

TEST(PeerMessages, SimpleUserMessageCarriesTheContactsAddressAndAFreshStatus) {
  PeerPair pair = MakePeerPair({});
  const Peer& bob = *pair.aliceSideBob;
  auto a = BuildSimpleUserMessage(bob, ToBytes("hi"));
  auto b = BuildSimpleUserMessage(bob, ToBytes("hi"));
  EXPECT_EQ(a.destination(), bob.ContactLookupKey);
  EXPECT_EQ(a.from(), bob.MyIdentity->Public);
  EXPECT_EQ(a.type(), "1");
  EXPECT_EQ(a.data(), "hi");
  // A uuid in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(a.status().uuid().size(), 36u);
  EXPECT_NE(a.status().uuid(), b.status().uuid());
  EXPECT_EQ(a.files_size(), 0);
  EXPECT_FALSE(a.has_contact());
}

// Every combination of the optional layers seals on alice's side and opens on
// bob's, and the outer payload is the layer the record calls for.
TEST(PeerMessages, RoundTripAcrossLayers) {
  struct Case {
    const char* name;
    Layers layers;
  } cases[] = {
      {"public key only", {false, false}},
      {"shared key", {true, false}},
      {"ratchet", {false, true}},
      {"shared key and ratchet", {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh pair, because the checks below expect message number 0 and empty
    // ratchet state before the first message.
    PeerPair pair = MakePeerPair(c.layers);
    Peer& bob = *pair.aliceSideBob;
    Peer& alice = *pair.bobSideAlice;
    vesklib::UserMessage um = TextFrom(bob, std::string("hello over ") + c.name);

    auto packed = ProcessOutboundUserMessage(bob, um);
    ASSERT_TRUE(packed) << packed.error().text();
    EXPECT_EQ(packed->destination(), bob.ContactLookupKey);
    EXPECT_TRUE(packed->server_delivery_uuid().empty());
    EXPECT_EQ(packed->server_timestamp_size(), 0);
    EXPECT_EQ(packed->dr_header().empty(), !c.layers.ratchet);
    // Sealing with the ratchet saves the advanced session in the contact record; without it the
    // state stays empty.
    EXPECT_EQ(bob.DrStateJson.empty(), !c.layers.ratchet);

    // Peel the layers by hand down to the public-key message.
    Bytes inner = ToBytes(packed->payload());
    // Sealing applies the public-key layer first, then the shared key, then the ratchet, so the
    // layers come off in the reverse order.
    if (c.layers.ratchet) {
      auto header = DRHeader::FromJson(packed->dr_header());
      ASSERT_TRUE(header) << header.error().text();
      EXPECT_EQ(header->n, 0u);
      // Decrypting advances the session, so the manual peel works on a copy. Alice's own record
      // must still be at its starting state when ProcessInboundUserMessage opens the same message
      // below.
      Peer copy = alice;
      auto session = copy.GetDRSession();
      ASSERT_TRUE(session) << session.error().text();
      auto plain = session->Decrypt(*header, inner);
      ASSERT_TRUE(plain) << plain.error().text();
      inner = *plain;
    }
    if (c.layers.symKey) {
      auto plain = SymDecrypt(bob.MySymKey, inner);
      ASSERT_TRUE(plain) << plain.error().text();
      inner = *plain;
    }
    // The signature travels beside the payload in the packed message, so it is taken from there
    // and not from the peeled bytes. Decryption needs alice's private key, the check needs bob's
    // public identity key.
    auto encoded = AsymDecryptAndCheck(alice.MyEncryptionKp->Private, alice.ContactPublicKey, inner,
                                       ToBytes(packed->signature()));
    ASSERT_TRUE(encoded) << encoded.error().text();
    EXPECT_EQ(*encoded, *Encode(um));

    auto opened = ProcessInboundUserMessage(alice, *packed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*Encode(*opened), *Encode(um));
    EXPECT_EQ(alice.DrStateJson.empty(), !c.layers.ratchet);
  }
}

// The ratchet keeps working in both directions and in order: consecutive
// numbers on one chain, and a reply opens after the first message.
TEST(PeerMessages, RatchetConversationBothWays) {
  PeerPair pair = MakePeerPair({true, true});
  Peer& bob = *pair.aliceSideBob;
  Peer& alice = *pair.bobSideAlice;

  std::vector<uint32_t> numbers;
  for (const char* text : {"one", "two"}) {
    auto packed = ProcessOutboundUserMessage(bob, TextFrom(bob, text));
    ASSERT_TRUE(packed) << packed.error().text();
    // The number is read from the header of each sealed message. Both sends use the same record,
    // whose saved state takes it from 0 to 1.
    numbers.push_back(DRHeader::FromJson(packed->dr_header())->n);
    auto opened = ProcessInboundUserMessage(alice, *packed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->data(), text);
  }
  EXPECT_EQ(numbers, (std::vector<uint32_t>{0, 1}));

  // Alice can answer because opening the two messages left a session in her record, and bob's
  // record opens the reply with the state kept from his side of the sends.
  auto reply = ProcessOutboundUserMessage(alice, TextFrom(alice, "three"));
  ASSERT_TRUE(reply) << reply.error().text();
  auto opened = ProcessInboundUserMessage(bob, *reply);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->data(), "three");
}

TEST(PeerMessages, MessageWithoutRatchetHeaderOpensForARatchetContact) {
  PeerPair pair = MakePeerPair({true, true});
  // A copy, so that clearing the root key leaves the pair's own record as it was.
  Peer sender = *pair.aliceSideBob;
  sender.DrRootKey.clear();  // seals with two layers only
  auto packed = ProcessOutboundUserMessage(sender, TextFrom(sender, "no ratchet"));
  ASSERT_TRUE(packed) << packed.error().text();
  ASSERT_TRUE(packed->dr_header().empty());

  Peer& alice = *pair.bobSideAlice;
  // The presence of a header on the message decides whether the ratchet is used, not the root key
  // in the receiving record.
  auto opened = ProcessInboundUserMessage(alice, *packed);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->data(), "no ratchet");
  EXPECT_TRUE(alice.DrStateJson.empty()) << "the session was not touched";
}

// The two halves fail at different depths: a wrong shared key stops at the password layer, while a
// missing one skips that layer and lets the still sealed bytes reach the public-key layer.
TEST(PeerMessages, OpeningFailsInTheLayerThatDoesNotMatch) {
  PeerPair pair = MakePeerPair({true, false});
  Peer& bob = *pair.aliceSideBob;
  auto packed = ProcessOutboundUserMessage(bob, TextFrom(bob, "secret"));
  ASSERT_TRUE(packed) << packed.error().text();

  // Another shared key: the password message does not open.
  Peer otherKey = *pair.bobSideAlice;
  otherKey.MySymKey = Base64Encode(RandomBytes(32));
  LogCapture log;
  EXPECT_FALSE(ProcessInboundUserMessage(otherKey, *packed));
  // The public-key layer logs its failures, so an empty log shows that opening stopped before it.
  EXPECT_TRUE(log.Events().empty()) << "no public-key layer was reached";

  // No shared key at all: the password message is handed to the public-key layer, which refuses it.
  Peer noKey = *pair.bobSideAlice;
  noKey.MySymKey.clear();
  EXPECT_FALSE(ProcessInboundUserMessage(noKey, *packed));
}

TEST(PeerMessages, SignatureByAnotherKeyIsRefusedAlthoughItDecrypts) {
  PeerPair pair = MakePeerPair({});
  Peer& bob = *pair.aliceSideBob;
  Peer& alice = *pair.bobSideAlice;
  vesklib::UserMessage um = TextFrom(bob, "forged");
  // Encrypted for alice's side correctly, but signed by a stranger.
  auto forged = AsymEncryptAndSign(bob.ContactEncryption, testing::StrangerKey().Private, *Encode(um));
  ASSERT_TRUE(forged) << forged.error().text();
  vesklib::PackedUserMessage packed = PackUserMessage(bob, forged->Data, forged->Signature);
  // AsymDecrypt does not check the signature. Its success here means the refusal below can only
  // come from the signature check.
  ASSERT_TRUE(AsymDecrypt(alice.MyEncryptionKp->Private, forged->Data)) << "the payload itself decrypts";

  LogCapture log;
  auto opened = ProcessInboundUserMessage(alice, packed);
  ASSERT_FALSE(opened);
  auto events = log.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].logger, "client");
  EXPECT_EQ(events[0].level, LogLevel::Error);
  EXPECT_EQ(events[0].message, "Peer.AsymDecryptMessage");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].key, "error");
  // The logged error and the returned one carry the same text, so a log entry can be matched to
  // what the caller saw.
  EXPECT_EQ(events[0].fields[0].value, opened.error().text());
}

TEST(PeerMessages, SealingToABrokenKeyFailsAndIsLogged) {
  PeerPair pair = MakePeerPair({true, true});
  Peer bob = *pair.aliceSideBob;
  bob.ContactEncryption = "not a key";
  LogCapture log;
  auto packed = ProcessOutboundUserMessage(bob, TextFrom(bob, "x"));
  ASSERT_FALSE(packed);
  // The public-key layer runs before the ratchet, so its failure returns with the session
  // unchanged. A step taken here would use up a message number that the contact never receives.
  EXPECT_TRUE(bob.DrStateJson.empty()) << "no ratchet step for a message that was not sealed";
  auto events = log.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Peer.AsymEncryptMessage");
  EXPECT_EQ(events[0].level, LogLevel::Error);
}

TEST(PeerMessages, ServerDeliveryUuidExactlyWhenAsked) {
  for (bool asked : {false, true}) {
    PeerPair pair = MakePeerPair({});
    Peer& bob = *pair.aliceSideBob;
    bob.ServerDeliveryInfo = asked;
    auto a = ProcessOutboundUserMessage(bob, TextFrom(bob, "x"));
    auto b = ProcessOutboundUserMessage(bob, TextFrom(bob, "x"));
    ASSERT_TRUE(a && b);
    // The field is either a full 36-character uuid or empty, and two sends never share one.
    EXPECT_EQ(a->server_delivery_uuid().size(), asked ? 36u : 0u);
    if (asked) {
      EXPECT_NE(a->server_delivery_uuid(), b->server_delivery_uuid());
    }
  }
}

// Without MySymKey both functions hand the bytes through, which lets the send and receive paths
// call them for every contact.
TEST(PeerMessages, SymPayloadIsUnchangedWithoutSharedKey) {
  PeerPair pair = MakePeerPair({});
  Bytes data = ToBytes("plain");
  EXPECT_EQ(*SymEncryptPayload(*pair.aliceSideBob, data), data);
  EXPECT_EQ(*SymDecryptPayload(*pair.aliceSideBob, data), data);
}

TEST(PeerMessages, UnpackReadsPayloadAndSignatureOfEitherEnvelope) {
  PeerPair pair = MakePeerPair({});
  const Peer& bob = *pair.aliceSideBob;
  vesklib::PackedUserMessage packed = PackUserMessage(bob, ToBytes("payload"), ToBytes("signature"));
  // The ratchet header is set to show that unpacking returns payload and signature without reading
  // it.
  packed.set_dr_header("{}");
  auto got = UnPackUserMessage(bob, *Encode(packed));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ToString(got->payload), "payload");
  EXPECT_EQ(ToString(got->signature), "signature");

  // Every byte has the continuation bit set, so the input ends inside the first protobuf field tag
  // and parsing fails.
  EXPECT_FALSE(UnPackUserMessage(bob, ToBytes("\xff\xff\xff")));
  EXPECT_FALSE(DeserializeUserMessage(bob, ToBytes("\xff\xff\xff")));
}

class FileChunks : public ::testing::Test {
 protected:
  // Chunksize is global configuration, so the old value is kept and put back for tests that run
  // later. The calls below pass 1024 as well; change both together.
  void SetUp() override {
    saved_ = GetConfig().Chunksize;
    GetConfig().Chunksize = 1024;
  }
  void TearDown() override { GetConfig().Chunksize = saved_; }
  std::string WriteFile(const std::string& name, size_t size) {
    std::string path = dir_.str() + "/" + name;
    std::ofstream f(path, std::ios::binary);
    // The pattern repeats every 251 bytes, which does not divide 1024: the second chunk starts
    // with 1024 % 251 = 20, not 0. Swapped or repeated chunks therefore change the joined content.
    for (size_t i = 0; i < size; ++i) f.put(static_cast<char>(i % 251));
    return path;
  }
  testutil::ScratchDir dir_{"chunks"};
  int64_t saved_ = 0;
};

TEST_F(FileChunks, SplitsIntoChunksOfTheConfiguredSize) {
  // 2500 bytes split into 1024 + 1024 + 452. An exact multiple such as 2048 gets no empty chunk at
  // the end, and an empty file gives no messages at all but is still a success.
  struct Case {
    size_t size;
    std::vector<size_t> lengths;
  } cases[] = {
      {2500, {1024, 1024, 452}},
      {2048, {1024, 1024}},
      {1, {1}},
      {0, {}},
  };
  PeerPair pair = MakePeerPair({});
  const Peer& bob = *pair.aliceSideBob;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string path = WriteFile("f" + std::to_string(c.size) + ".bin", c.size);
    auto msgs = BuildSingleFileMessage(bob, path, 1024, ToBytes("ignored"));
    ASSERT_TRUE(msgs) << msgs.error().text();
    ASSERT_EQ(msgs->size(), c.lengths.size());
    std::string whole;
    for (size_t i = 0; i < msgs->size(); ++i) {
      const auto& m = (*msgs)[i];
      EXPECT_EQ(m.destination(), bob.ContactLookupKey);
      EXPECT_EQ(m.from(), bob.MyIdentity->Public);
      EXPECT_EQ(m.type(), "1");
      EXPECT_TRUE(m.data().empty());
      // Only the first chunk has a status, so a file sent in many messages has one uuid to be
      // acknowledged by.
      EXPECT_EQ(m.has_status(), i == 0);
      if (i == 0) {
        EXPECT_EQ(m.status().uuid().size(), 36u);
      }
      ASSERT_EQ(m.files_size(), 1);
      EXPECT_EQ(m.files(0).filename(), "f" + std::to_string(c.size) + ".bin");
      // This is the size of the whole file, repeated in every chunk; the length of the chunk
      // itself is that of its data. Chunk numbers count from 0.
      EXPECT_EQ(m.files(0).size(), c.size);
      EXPECT_EQ(m.files(0).chunk(), i);
      EXPECT_EQ(m.files(0).data().size(), c.lengths[i]);
      whole += m.files(0).data();
    }
    std::ifstream f(path, std::ios::binary);
    // Joining the chunks in message order must give back the file byte for byte.
    EXPECT_EQ(whole, std::string(std::istreambuf_iterator<char>(f), {}));
  }
}

TEST_F(FileChunks, UnreadableFilesFail) {
  PeerPair pair = MakePeerPair({});
  auto missing = BuildSingleFileMessage(*pair.aliceSideBob, dir_.str() + "/none", 1024);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("no such file"), std::string::npos) << missing.error().text();
  // A folder passes stat and open but not read.
  auto folder = BuildSingleFileMessage(*pair.aliceSideBob, dir_.str(), 1024);
  // The failure has to come from the read itself, so a read error must not be taken for the end of
  // the file.
  EXPECT_FALSE(folder);
}

}  // namespace
}  // namespace vesk::client
