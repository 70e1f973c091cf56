// The envelope between client and server, checked against the OpenPGP layer
// directly: what we seal the server can open, what the server seals we open,
// and nothing signed by another key gets through.
#include "lib/client/servermessage.h"

#include <gtest/gtest.h>

#include <mutex>

#include "lib/log.h"
#include "lib/schema.h"

namespace vesk::client {
namespace {

// Checks sealing and opening of client-server envelopes without any network traffic: each test
// passes bytes straight to the functions under test. Every test gets a new Server, whose PublicKey
// is replaced by the suite's server key, so the test holds both halves of that pair and can play
// the server. A second pair stands for a stranger. A log sink set in SetUp collects events, which
// lets tests compare what was logged with what was returned; it captures the fixture and so has to
// be removed in TearDown.
class ServerMessageTest : public ::testing::Test {
 protected:
  // Both pairs are made once and shared by all tests, which read them but must not change them. A
  // test that needs another key changes its own server_ instead.
  static void SetUpTestSuite() {
    serverKp_ = new KeyPair(*NewKeyPair());
    otherKp_ = new KeyPair(*NewKeyPair());
  }
  static void TearDownTestSuite() {
    delete serverKp_;
    delete otherKp_;
  }
  void SetUp() override {
    auto s = CreateServerFromUrl("http://127.0.0.1:1");
    ASSERT_TRUE(s) << s.error().text();
    server_ = *s;
    // From here on, outbound messages are sealed to serverKp_ and inbound answers must be signed
    // by it.
    server_.PublicKey = serverKp_->Public;
    SetLogSink([this](const LogEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    });
  }
  void TearDown() override { SetLogSink(nullptr); }

  // What the server sends back: answer sealed to our key, signed by signer.
  Bytes AnswerSignedBy(const KeyPair& signer, const vesklib::FromServerMessage& answer) {
    // The order is encode, seal to the client's public key while signing as signer, then wrap. The
    // bytes therefore have the form ProcessInboundServerResponse takes.
    auto plain = Encode(answer);
    auto sealed = AsymEncryptAndSign(server_.UserKp->Public, signer.Private, *plain);
    // EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns Bytes.
    EXPECT_TRUE(sealed);
    vesklib::PackedServerMessage env;
    // The envelope names its real signer, so an answer signed by otherKp_ is consistent in itself.
    // Only a comparison with the key held in server_ can tell it from a genuine one.
    env.set_from(signer.Public);
    env.set_payload(ToString(sealed->Data));
    env.set_signature(ToString(sealed->Signature));
    return *Encode(env);
  }
  // Returns a copy made under the lock, so the caller can read it while the sink goes on
  // appending.
  std::vector<LogEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  static KeyPair* serverKp_;
  static KeyPair* otherKp_;
  // Rebuilt for each test, so a test may drop its key pair or spoil its PublicKey without touching
  // the others.
  Server server_;
  std::mutex mu_;
  std::vector<LogEvent> events_;
};
KeyPair* ServerMessageTest::serverKp_ = nullptr;
KeyPair* ServerMessageTest::otherKp_ = nullptr;

TEST_F(ServerMessageTest, OutboundOpensWithTheServerKeyAndChecksWithOurs) {
  vesklib::PackedUserMessage um;
  um.set_destination("lookup");
  um.set_payload("sealed for the contact");
  auto req = BuildToServerMessageFromUserMessage(server_, um);
  auto sealed = ProcessOutboundMessage(server_, req);
  ASSERT_TRUE(sealed) << sealed.error().text();

  vesklib::PackedServerMessage env;
  ASSERT_TRUE(Decode(*sealed, env));
  EXPECT_EQ(env.from(), server_.UserKp->Public);
  // Plays the server: opens with the server's private key and checks the signature against the
  // sender named in the envelope, which the line above has matched to the client's key.
  auto plain = AsymDecryptAndCheck(serverKp_->Private, env.from(), ToBytes(env.payload()), ToBytes(env.signature()));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, *Encode(req));
  EXPECT_TRUE(Events().empty());
}

TEST_F(ServerMessageTest, InboundOpensOnlyWhatTheServerSigned) {
  vesklib::FromServerMessage answer;
  answer.set_uuid_ack("ack-1");
  answer.add_chat()->set_destination("L");
  auto got = ProcessInboundServerResponse(server_, AnswerSignedBy(*serverKp_, answer));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->uuid_ack(), "ack-1");
  ASSERT_EQ(got->chat_size(), 1);

  // Same answer, same recipient, other signer: the signature is the only reason left to refuse it.
  auto forged = ProcessInboundServerResponse(server_, AnswerSignedBy(*otherKp_, answer));
  ASSERT_FALSE(forged);
  EXPECT_NE(forged.error().text().find("unable to check message signature"), std::string::npos)
      << forged.error().text();
  auto events = Events();
  // One event in total means that the accepted answer logged nothing and the refused one was
  // logged once.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].logger, "client");
  EXPECT_EQ(events[0].level, LogLevel::Error);
  EXPECT_EQ(events[0].message, "Server.AsymDecryptMessage");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].key, "error");
  EXPECT_EQ(events[0].fields[0].value, forged.error().text());
}

TEST_F(ServerMessageTest, BodiesThatAreNotAnswersFail) {
  // An empty body decodes as an empty envelope and fails to open; an error
  // page fails to decode or to open. Neither gives an empty message.
  for (std::string body : {std::string(), std::string("<html>404 page not found</html>"), std::string("\x0a\x01", 2)}) {
    auto got = ProcessInboundServerResponse(server_, ToBytes(body));
    EXPECT_FALSE(got) << body;
  }
}

TEST_F(ServerMessageTest, WithoutAClientKeyPairNothingIsSealedOrOpened) {
  // Both directions depend on this pair: sealing signs with its private half and opening decrypts
  // with it.
  server_.UserKp.reset();
  auto sealed = ProcessOutboundMessage(server_, vesklib::ToServerMessage());
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().text(), "server has no client key pair");
  EXPECT_FALSE(AsymDecryptMessage(server_, Bytes{1}, Bytes{2}));
  auto events = Events();
  // One event for each failed call, in call order, each named after its own operation.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Server.AsymEncryptMessage");
  EXPECT_EQ(events[1].message, "Server.AsymDecryptMessage");
}

TEST_F(ServerMessageTest, EncryptToAnUnusableServerKeyFailsAndIsRecorded) {
  server_.PublicKey = "not base64!";
  EXPECT_FALSE(AsymEncryptMessage(server_, ToBytes("x")));
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].message, "Server.AsymEncryptMessage");
}

TEST_F(ServerMessageTest, Builders) {
  vesklib::PackedUserMessage um;
  um.set_destination("D");
  auto a = BuildToServerMessageFromUserMessage(server_, um);
  auto b = BuildToServerMessageFromUserMessage(server_, um);
  // The same input built twice must differ in uuid, since each build draws a new one.
  EXPECT_NE(a.uuid(), b.uuid());
  EXPECT_EQ(a.uuid().size(), 36u);
  EXPECT_EQ(a.type(), "1");
  EXPECT_EQ(a.from(), server_.UserKp->Public);
  ASSERT_EQ(a.messages_size(), 1);
  EXPECT_EQ(a.messages(0).destination(), "D");

  auto sending = BuildMessageSendingMessage(server_, um);
  ASSERT_TRUE(sending);
  // This builder returns encoded bytes rather than a message object, hence the decoding before the
  // check.
  auto decoded = DecodeAs<vesklib::ToServerMessage>(*sending);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->messages_size(), 1);

  auto request = BuildMessageRequestMessage(server_, {"k1", "k2"});
  ASSERT_TRUE(request);
  auto req = DecodeAs<vesklib::ToServerMessage>(*request);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->pull_request_size(), 0);
  EXPECT_EQ(req->type(), "1");
  EXPECT_FALSE(req->uuid().empty());

  auto none = BuildVideoRoomRequestMessage(server_, {}, 60);
  EXPECT_TRUE(none.has_video_data());
  EXPECT_EQ(none.video_data().credentials_size(), 0);
  // With no names the duration of 60 is dropped as well: video_data is present, but both of its
  // parts are at their defaults.
  EXPECT_EQ(none.video_data().duration(), 0u);
  // One credential per name, in the order given, with the token left blank.
  auto two = BuildVideoRoomRequestMessage(server_, {"ann", "bob"}, 60);
  ASSERT_EQ(two.video_data().credentials_size(), 2);
  EXPECT_EQ(two.video_data().credentials(1).username(), "bob");
  EXPECT_TRUE(two.video_data().credentials(1).token().empty());
}

TEST_F(ServerMessageTest, PackAndUnpack) {
  // Packing neither encrypts nor verifies, so arbitrary text can stand for payload and signature
  // and must come back unchanged.
  auto packed = PackServerMessage(server_, ToBytes("payload"), ToBytes("signature"));
  ASSERT_TRUE(packed);
  auto un = UnPackServerMessage(server_, *packed);
  ASSERT_TRUE(un);
  EXPECT_EQ(ToString(un->payload), "payload");
  EXPECT_EQ(ToString(un->signature), "signature");
  EXPECT_FALSE(UnPackServerMessage(server_, ToBytes("\xff\xff")));
}

}  // namespace
}  // namespace vesk::client
