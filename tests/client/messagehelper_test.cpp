// The outgoing paths: a user's message stored and sealed (then wrapped for a
// server), and delivery acknowledgements written to the outbox and queued.
// Everything sealed on alice's side is opened on bob's to check it.
#include "lib/client/helpers/messagehelper.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "client/msgdb_fixture.h"
#include "client/peerpair_fixture.h"
#include "lib/asymcrypt.h"
#include "lib/client/peermessages.h"
#include "lib/client/sendjobs.h"
#include "lib/log.h"
#include "lib/schema.h"
#include "lib/util/json.h"
#include "lib/util/time.h"

namespace vesk::client::helpers {
namespace {

using client::testing::KeysOf;
using client::testing::Layers;
using client::testing::MakePeerPair;
using client::testing::PeerPair;
using testutil::queryRows;

// Masks with 07777 to drop the file type bits, so the result compares directly with a permission
// value: a folder whose st_mode is 040700 comes back as 0700. A failed stat is recorded as a test
// failure with the path.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Passing an error code makes a missing folder give an empty list instead of an exception, so a
// caller cannot tell an absent folder from an empty one. Entries are full paths, in no guaranteed
// order.
std::vector<std::string> folderEntries(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) names.push_back(e.path().string());
  return names;
}

// Fixture with alice as the local identity. The two records describe one relationship from both
// ends: bob_ is what alice seals to, and alice_ is what bob opens with. They must come from the
// same MakePeerPair call, or nothing sealed here could be opened.
class MessageHelper : public client::testing::MsgDbTest {
 public:
  void SetUp() override {
    MsgDbTest::SetUp();
    savedChunk_ = GetConfig().Chunksize;
    // A small limit lets the attachment cases cross it with tiny files: 10 + 20 bytes pass, while
    // 1025 bytes, or 600 + 600, do not. The config outlives the test, hence the saved value that
    // TearDown puts back.
    GetConfig().Chunksize = 1024;
    UsePair({});
  }
  void TearDown() override {
    // The sink set by CaptureLog holds a pointer to this fixture, so it is removed before the
    // fixture goes away; a later log call would otherwise reach a destroyed object.
    SetLogSink(nullptr);
    GetConfig().Chunksize = savedChunk_;
    MsgDbTest::TearDown();
  }

  // Alice is the user of this identity; bob's record is in her peer store.
  void UsePair(Layers layers) {
    // Replaces both ends together, so a test can call this again to start from a fresh contact.
    // The ASSERT below leaves only this helper when it fails; the calling test carries on.
    pair_ = MakePeerPair(layers);
    bob_ = pair_.aliceSideBob;
    alice_ = pair_.bobSideAlice;
    ASSERT_TRUE(id_->Peers.StorePeer(bob_));
  }

  // A server record in the identity's store, its key being `keyOwner`'s.
  Server StoreServer(const std::string& url, const std::string& keyOwner = "server") {
    // An empty keyOwner stores a server whose key is not known yet. The caller gets a copy, so a
    // change to it reaches the store only through another StoreServer call.
    Server s;
    s.Name = url;
    s.Url = url;
    s.PublicKey = keyOwner.empty() ? "" : KeysOf(keyOwner).identity.Public;
    s.UserKp = KeysOf("alice-to-server").identity;
    EXPECT_TRUE(id_->MessageServers.StoreServer(s));
    return s;
  }

  std::string WriteFile(const std::string& name, size_t size, char fill) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the bytes are written out
    // before the path is handed to the code that attaches the file.
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
    return path;
  }

  vesklib::UserMessage OpenOnBobsSide(const vesklib::PackedUserMessage& packed) {
    // Uses bob's record of alice, the receiving end of the pair. On failure the test is marked
    // failed and an empty message is returned, so callers can go on comparing fields without
    // dereferencing an error.
    auto opened = ProcessInboundUserMessage(*alice_, packed);
    EXPECT_TRUE(opened) << opened.error().text();
    return opened ? *opened : vesklib::UserMessage{};
  }

  std::string Dir() const { return dir_; }

  void CaptureLog() {
    SetLogSink([this](const LogEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    });
  }

  PeerPair pair_;
  PeerPtr bob_, alice_;
  int64_t savedChunk_ = 0;
  std::mutex mu_;
  std::vector<LogEvent> events_;
};

TEST_F(MessageHelper, TextMessageIsStoredThenSealed) {
  // The exact send time cannot be known, so it is bracketed: the clock is read before and after
  // the call, and the stored time must lie between the two, ends included.
  const uint64_t before = static_cast<uint64_t>(UnixNow());
  auto made = CreateAndStoreUserMessage(Ctx(), "hello bob", bob_->Uid, "c0ffee00-0000-4000-8000-000000000000", {});
  ASSERT_TRUE(made) << made.error().step() << ": " << made.error().text();
  const uint64_t after = static_cast<uint64_t>(UnixNow());

  // The contact starts without a message database. The first stored message adds one, and its id
  // shows up in bob_ itself, because the identity's store and the test share that record.
  ASSERT_EQ(bob_->DbIds.size(), 1u);
  EXPECT_EQ(made->dbFile, bob_->DbIds.back());
  EXPECT_EQ(made->dbId, 1);
  // The text form of a UUID is 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(made->uuid.size(), 36u);

  auto row = FindMessageByUuid(Ctx(), *bob_, made->uuid, kPassword);
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->DbFile, made->dbFile);
  EXPECT_EQ(row->DbId, made->dbId);
  EXPECT_TRUE(row->Message.outbound());
  EXPECT_EQ(row->Message.data(), "hello bob");
  EXPECT_GE(row->Message.status().sent(), before);
  EXPECT_LE(row->Message.status().sent(), after);
  EXPECT_EQ(row->Message.status().received(), 0u);
  EXPECT_EQ(row->Message.status().reply_to_uuid(), "c0ffee00-0000-4000-8000-000000000000");

  vesklib::UserMessage opened = OpenOnBobsSide(made->packed);
  EXPECT_EQ(opened.data(), "hello bob");
  EXPECT_EQ(opened.status().uuid(), made->uuid);
  EXPECT_EQ(opened.status().sent(), row->Message.status().sent());
  EXPECT_EQ(opened.status().reply_to_uuid(), "c0ffee00-0000-4000-8000-000000000000");
}

TEST_F(MessageHelper, AttachedFilesTravelWholeAndTheLastStatusCounts) {
  std::string a = WriteFile("a.txt", 10, 'a');
  std::string b = WriteFile("b.png", 20, 'b');
  auto made = CreateAndStoreUserMessage(Ctx(), "two files", bob_->Uid, "", {a, b});
  ASSERT_TRUE(made) << made.error().step() << ": " << made.error().text();

  vesklib::UserMessage opened = OpenOnBobsSide(made->packed);
  ASSERT_EQ(opened.files_size(), 2);
  // The file travels under its bare name; alice's folder path is not passed on to bob. The row on
  // alice's side keeps the paths instead, checked at the end.
  EXPECT_EQ(opened.files(0).filename(), "a.txt");
  EXPECT_EQ(opened.files(0).data(), std::string(10, 'a'));
  EXPECT_EQ(opened.files(1).filename(), "b.png");
  EXPECT_EQ(opened.files(1).data(), std::string(20, 'b'));
  EXPECT_EQ(opened.status().uuid(), made->uuid);
  EXPECT_NE(opened.status().sent(), 0u);

  auto row = FindMessageByUuid(Ctx(), *bob_, made->uuid, kPassword);
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->Message.file_paths_size(), 2);
}

TEST_F(MessageHelper, FailuresNameTheirStep) {
  // A null arrange or files means that step is skipped. The stored flag tells whether the message
  // row exists after the failure, which depends on whether the step comes before or after storing.
  struct Case {
    const char* name;
    std::function<void(MessageHelper&)> arrange;
    std::function<std::vector<std::string>(MessageHelper&)> files;
    std::string peer;  // empty: bob
    const char* step;
    bool stored;
  } cases[] = {
      {"unknown contact", nullptr, nullptr, "00000000-0000-4000-8000-00000000dead",
       "PrepareServerMessage : GetFromUid", false},
      {"file larger than a message", nullptr,
       [](MessageHelper& t) { return std::vector<std::string>{t.WriteFile("big", 1025, 'x')}; }, "",
       "PrepareServerMessage : AddFile", false},
      {"files larger together", nullptr,
       [](MessageHelper& t) {
         // Each file fits the 1024 limit alone, but together they make 1200 bytes, so the limit
         // has to apply to the running total and not to each file.
         return std::vector<std::string>{t.WriteFile("x1", 600, 'x'), t.WriteFile("x2", 600, 'y')};
       },
       "", "PrepareServerMessage : AddFile", false},
      {"missing file", nullptr, [](MessageHelper& t) { return std::vector<std::string>{t.Dir() + "/none"}; }, "",
       "PrepareServerMessage : AddFile", false},
      // The contact's record is read again, under its lock, before anything is built.
      {"no password", [](MessageHelper&) { GetConfig().Clean(); }, nullptr, "",
       "PrepareServerMessage : GetFromUid", false},
      {"contact key broken",
       [](MessageHelper& t) {
         // A bad contact key is noticed only when sealing, which comes after storing. This is
         // therefore the one case that leaves a row behind.
         t.bob_->ContactEncryption = "broken";
         ASSERT_TRUE(GetConfig().GetIdentity()->Peers.StorePeer(t.bob_));
       },
       nullptr, "", "messageBuildPostprocess : ProcessOutboundUserMessage", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "no password" case wipes the password, so each turn sets it again; otherwise the case
    // after it would fail at GetFromUid and not at its own step. The fresh pair also clears any
    // LastMessage, which the stored check relies on.
    ASSERT_TRUE(GetConfig().SetMemPass(kPassword));
    UsePair({});
    if (c.arrange) c.arrange(*this);
    std::vector<std::string> files = c.files ? c.files(*this) : std::vector<std::string>{};
    auto made = CreateAndStoreUserMessage(Ctx(), "text", c.peer.empty() ? bob_->Uid : c.peer, "", files);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().step(), c.step);
    EXPECT_FALSE(made.error().text().empty());
    EXPECT_EQ(bob_->LastMessage.has_value(), c.stored);
  }
  auto unknown = CreateAndStoreUserMessage(Ctx(), "text", "nobody", "", {});
  EXPECT_EQ(unknown.error().text(), "no peer found");
}

TEST_F(MessageHelper, RatchetStateReachesThePeerStore) {
  UsePair({true, true});
  auto made = CreateAndStoreUserMessage(Ctx(), "ratchet", bob_->Uid, "", {});
  ASSERT_TRUE(made) << made.error().step() << ": " << made.error().text();
  ASSERT_FALSE(bob_->DrStateJson.empty());
  auto stored = id_->Peers.LoadPeer(bob_->Uid, kPassword);
  ASSERT_TRUE(stored) << stored.error().text();
  // Sealing moves the ratchet on, and the new state has to be in the store as well as in memory.
  // If only memory had it, a restart would seal with keys already used.
  EXPECT_EQ((*stored)->DrStateJson, bob_->DrStateJson);

  auto ack = BuildReceivedMessage(Ctx(), made->uuid, bob_->Uid, 1700000000);
  ASSERT_TRUE(ack);
  auto again = id_->Peers.LoadPeer(bob_->Uid, kPassword);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->DrStateJson, bob_->DrStateJson);
  // The copy loaded after the first message still holds the state of that moment, so the
  // difference shows that sealing the acknowledgement advanced the ratchet again and that this
  // second step was stored too.
  EXPECT_NE((*again)->DrStateJson, (*stored)->DrStateJson);

  EXPECT_EQ(OpenOnBobsSide(made->packed).data(), "ratchet");
  EXPECT_EQ(OpenOnBobsSide(*ack).status().uuid(), made->uuid);
}

TEST_F(MessageHelper, UnstorableRatchetStateFailsTheMessage) {
  UsePair({false, true});
  // Peer records can no longer be read or written: the store folder is a file.
  // Sealing anyway would use message keys the next run uses again.
  id_->Peers.DbFile = "blocked";
  std::ofstream(IdentityFolder() + "/blocked") << "x";
  const std::string stateBefore = bob_->DrStateJson;
  auto made = CreateAndStoreUserMessage(Ctx(), "never sealed", bob_->Uid, "", {});
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().text().find("blocked"), std::string::npos) << made.error().text();
  EXPECT_FALSE(bob_->LastMessage.has_value()) << "nothing is stored for a message that cannot go";
  // The state in memory must not run ahead of the one in the store, so a failed attempt leaves it
  // exactly as it was.
  EXPECT_EQ(bob_->DrStateJson, stateBefore);
}

TEST_F(MessageHelper, PackedForTheServerOpensWithItsKey) {
  Server srv = StoreServer("http://127.0.0.1:1");
  auto made = CreateAndStoreUserMessage(Ctx(), "for the server", bob_->Uid, "", {});
  ASSERT_TRUE(made);
  auto body = PackMessageForServer(Ctx(), made->packed, srv.GetUid());
  ASSERT_TRUE(body) << body.error().step() << ": " << body.error().text();

  vesklib::PackedServerMessage env;
  ASSERT_TRUE(Decode(*body, env));
  EXPECT_EQ(env.from(), srv.UserKp->Public);
  // The payload is encrypted to the server's key and signed with the user's key for that server,
  // so opening it takes the server's private key and the user's public one, the same key the
  // envelope names in its from field.
  auto plain = AsymDecryptAndCheck(KeysOf("server").identity.Private, srv.UserKp->Public, ToBytes(env.payload()),
                                   ToBytes(env.signature()));
  ASSERT_TRUE(plain) << plain.error().text();
  vesklib::ToServerMessage req;
  ASSERT_TRUE(Decode(*plain, req));
  EXPECT_EQ(req.type(), "1");
  ASSERT_EQ(req.messages_size(), 1);
  // Comparing the encoded forms covers all fields at once: the contact's sealed message must pass
  // through the server's wrapping unchanged.
  EXPECT_EQ(*Encode(req.messages(0)), *Encode(made->packed));
}

TEST_F(MessageHelper, SentTextIsStoredWithTheRatchetBeforeItIsPosted) {
  UsePair({true, true});
  Server srv = StoreServer("http://127.0.0.1:1");
  const uint64_t before = static_cast<uint64_t>(UnixNow());
  // Takes the contact record itself and not its uid, and updates it in place, which is why bob_
  // can be compared with the stored record below.
  auto out = StoreAndSealText(Ctx(), bob_, "kept and sent", srv);
  ASSERT_TRUE(out) << out.error().text();

  // The user's copy: an outbound row, dated, that the contact's acknowledgement will find.
  const std::string uuid = out->stored.Status.value().uuid();
  auto row = FindMessageByUuid(Ctx(), *bob_, uuid, kPassword);
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->DbId, out->stored.Dbid);
  EXPECT_TRUE(row->Message.outbound());
  EXPECT_EQ(row->Message.data(), "kept and sent");
  EXPECT_GE(row->Message.status().sent(), before);
  EXPECT_TRUE(row->Message.server_delivery_uuid().empty());

  // DbIds, LastMessage and the advanced ratchet reached the store together.
  auto stored = id_->Peers.LoadPeer(bob_->Uid, kPassword);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ((*stored)->DbIds, bob_->DbIds);
  EXPECT_EQ((*stored)->DrStateJson, bob_->DrStateJson);
  ASSERT_TRUE((*stored)->LastMessage.has_value());
  EXPECT_EQ((*stored)->LastMessage->Dbid, out->stored.Dbid);

  // The body is the server's request carrying what the contact opens.
  vesklib::PackedServerMessage env;
  ASSERT_TRUE(Decode(out->body, env));
  auto plain = AsymDecryptAndCheck(KeysOf("server").identity.Private, srv.UserKp->Public, ToBytes(env.payload()),
                                   ToBytes(env.signature()));
  ASSERT_TRUE(plain) << plain.error().text();
  vesklib::ToServerMessage req;
  ASSERT_TRUE(Decode(*plain, req));
  ASSERT_EQ(req.messages_size(), 1);
  vesklib::UserMessage opened = OpenOnBobsSide(req.messages(0));
  EXPECT_EQ(opened.data(), "kept and sent");
  EXPECT_EQ(opened.status().uuid(), uuid);

  // The server's acknowledgement lands in the same row, the rest unchanged.
  ASSERT_TRUE(RecordServerAck(Ctx(), *bob_, out->stored, "server-ack-1", 1700000123));
  auto acked = FindMessageByUuid(Ctx(), *bob_, uuid, kPassword);
  ASSERT_TRUE(acked);
  EXPECT_EQ(acked->Message.server_delivery_uuid(), "server-ack-1");
  EXPECT_EQ(acked->Message.server_delivery_timestamp(), 1700000123u);
  // The row read before the acknowledgement serves as the reference. With the two server fields
  // cleared again, equal encodings prove that nothing else in the row was touched.
  acked->Message.clear_server_delivery_uuid();
  acked->Message.clear_server_delivery_timestamp();
  EXPECT_EQ(*Encode(acked->Message), *Encode(row->Message));
}

TEST_F(MessageHelper, SentTextNotStoredIsNotSealed) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"no password", [] { GetConfig().Clean(); }},
      {"contact records cannot be written",
       [this] {
         // DbFile is not set back within the loop, so this case has to stay last: UsePair could
         // not store the contact in a turn after it.
         id_->Peers.DbFile = "blocked";
         std::ofstream(IdentityFolder() + "/blocked") << "x";
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(GetConfig().SetMemPass(kPassword));
    UsePair({false, true});
    Server srv = StoreServer("http://127.0.0.1:1");
    c.arrange();
    auto out = StoreAndSealText(Ctx(), bob_, "text", srv);
    ASSERT_FALSE(out);
    // Whether taking the contact or storing the row fails first, it fails before sealing.
    const std::string& text = out.error().text();
    EXPECT_TRUE(text.starts_with("send: store: ") || text.starts_with("send: HoldContact: ")) << text;
  }
}

TEST_F(MessageHelper, PackingFailuresNameTheirStep) {
  // A destination is enough here, since each case fails before anyone would open the message.
  vesklib::PackedUserMessage packed;
  packed.set_destination("somewhere");
  Server keyless = StoreServer("http://127.0.0.1:1/keyless", "");
  Server broken = StoreServer("http://127.0.0.1:1/broken");
  // The helper has stored a usable key, and packing looks the server up by uid. The changed copy
  // must be stored again for the bad key to be seen.
  broken.PublicKey = "not a key";
  ASSERT_TRUE(id_->MessageServers.StoreServer(broken));
  // Each case gets one step further than the one before: the server is not found, then found
  // without a key, then found with a key that cannot be used for sealing.
  struct Case {
    std::string uid;
    const char* step;
  } cases[] = {
      {"http://127.0.0.1:1/unknown", "PackMessageForServer : LoadServer"},
      {keyless.GetUid(), "PackMessageForServer : HttpGetId"},
      {broken.GetUid(), "PackMessageForServer : ProcessOutboundMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    auto body = PackMessageForServer(Ctx(), packed, c.uid);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().step(), c.step);
  }

  // The combined path reports whichever half failed, and the message stays stored.
  auto noPeer = CreateStorePackUserMessageForServer(Ctx(), "x", broken.GetUid(), "nobody", "", {});
  EXPECT_EQ(noPeer.error().step(), "PrepareServerMessage : GetFromUid");
  auto noServer = CreateStorePackUserMessageForServer(Ctx(), "x", "http://127.0.0.1:1/unknown", bob_->Uid, "", {});
  EXPECT_EQ(noServer.error().step(), "PackMessageForServer : LoadServer");
  ASSERT_TRUE(bob_->LastMessage.has_value());
  EXPECT_EQ(bob_->LastMessage->Message, "x");
}

TEST_F(MessageHelper, ReceivedMessageAcknowledgesTheGivenUuid) {
  auto ack = BuildReceivedMessage(Ctx(), "0badc0de-0000-4000-8000-000000000000", bob_->Uid, 1700000123);
  ASSERT_TRUE(ack) << ack.error().step() << ": " << ack.error().text();
  vesklib::UserMessage opened = OpenOnBobsSide(*ack);
  EXPECT_TRUE(opened.data().empty());
  EXPECT_EQ(opened.type(), "1");
  EXPECT_EQ(opened.status().uuid(), "0badc0de-0000-4000-8000-000000000000");
  // An acknowledgement carries the uuid of the message it answers and the time given by the
  // caller. The sent time stays 0, because nothing new is being sent as a message.
  EXPECT_EQ(opened.status().received(), 1700000123u);
  EXPECT_EQ(opened.status().sent(), 0u);
  EXPECT_TRUE(bob_->DbIds.empty()) << "acknowledgements are not stored";

  EXPECT_EQ(BuildReceivedMessage(Ctx(), "u", "nobody", 1).error().step(), "BuildReceivedMessage : GetFromUid");
  bob_->ContactEncryption = "broken";
  ASSERT_TRUE(id_->Peers.StorePeer(bob_));
  EXPECT_EQ(BuildReceivedMessage(Ctx(), "u", bob_->Uid, 1).error().step(), "BuildReceivedMessage : ProcessOutboundUserMessage");
}

TEST_F(MessageHelper, DeliveryAckIsWrittenToTheOutboxAndQueued) {
  Server kept = StoreServer("http://127.0.0.1:1/kept");
  // The unknown server comes first on purpose: it must be skipped without failing the
  // acknowledgement, leaving one server in the queued row.
  bob_->ContactPullServers = {"http://127.0.0.1:1/missing", kept.GetUid()};
  ASSERT_TRUE(id_->Peers.StorePeer(bob_));  // sealing reads the stored record again
  const std::string storage = IdentityFolder();
  ASSERT_TRUE(sendDeliveryAck(Ctx(), *bob_, "0badc0de-0000-4000-8000-000000000001", 1700000456));

  const std::string outbox = storage + "/outbox";
  EXPECT_EQ(modeOf(outbox), 0700u);
  auto files = folderEntries(outbox);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with(outbox + "/ack_"));
  // The name is "/ack_", 5 characters, followed by 36 characters, the length of a UUID.
  EXPECT_EQ(files[0].size(), outbox.size() + 5 + 36);
  EXPECT_EQ(modeOf(files[0]), 0600u);

  std::ifstream f(files[0], std::ios::binary);
  // The empty braces make a default iterator, which marks the end of the stream, so the whole file
  // is read, zero bytes included.
  std::string content((std::istreambuf_iterator<char>(f)), {});
  vesklib::PackedUserMessage packed;
  ASSERT_TRUE(Decode(content, packed));
  vesklib::UserMessage opened = OpenOnBobsSide(packed);
  EXPECT_EQ(opened.status().uuid(), "0badc0de-0000-4000-8000-000000000001");
  EXPECT_EQ(opened.status().received(), 1700000456u);

  auto rows = queryRows(sendQueueDbPath(Ctx().folders, bob_->Uid), "SELECT file, servers, status, retries FROM queue");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], files[0]);
  auto servers = ParseJson(rows[0][1]);
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ((*servers)[0]["url"], kept.Url);
  EXPECT_EQ(rows[0][2], "0");
  // The retries column is a JSON list with one counter for the one queued server, starting at 0.
  EXPECT_EQ(rows[0][3], "[0]");
}

TEST_F(MessageHelper, DeliveryAckFailures) {
  const std::string storage = IdentityFolder();
  const std::string outbox = storage + "/outbox";

  // With no usable server there is nobody to queue for, so the call fails and must not leave an
  // acknowledgement in the outbox that no queue row refers to.
  bob_->ContactPullServers = {"http://127.0.0.1:1/missing"};
  auto none = sendDeliveryAck(Ctx(), *bob_, "u1", 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "sendDeliveryAck: no contact servers found");
  EXPECT_TRUE(folderEntries(outbox).empty()) << "the orphan file is removed";

  // Only the uid differs from bob's record. The call still fails, because the contact is looked up
  // in the store by uid and the record passed in is not enough. The error text gains a prefix at
  // each level it passes through.
  Peer stranger = *bob_;
  stranger.Uid = "00000000-0000-4000-8000-00000000beef";
  EXPECT_EQ(sendDeliveryAck(Ctx(), stranger, "u1", 1).error().text(),
            "sendDeliveryAck: BuildReceivedMessage: no peer found");

  const std::string blocked = storage + "/blocked";
  // A regular file stands where the storage folder should be, so no outbox can be created beneath
  // it. The contact still has only the missing server, so getting the MkdirAll error shows that
  // the folder is made before the servers are resolved.
  std::ofstream(blocked) << "x";
  auto noFolder = sendDeliveryAck(Context{*id_, Folders(blocked), {}}, *bob_, "u1", 1);
  ASSERT_FALSE(noFolder);
  EXPECT_TRUE(noFolder.error().text().starts_with("sendDeliveryAck: MkdirAll: ")) << noFolder.error().text();
}

}  // namespace
}  // namespace vesk::client::helpers
