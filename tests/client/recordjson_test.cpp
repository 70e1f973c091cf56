// JSON forms and pure operations of the local records: servers, server
// lists, peers, stored-message views and the identity.
#include <gtest/gtest.h>

#include "lib/client/ratchet/drsession.h"
#include "lib/client/identity.h"
#include "lib/client/internalusermessage.h"
#include "lib/client/recordjson.h"
#include "lib/client/pollingjobs.h"
#include "lib/client/peer.h"
#include "lib/client/peerlist.h"
#include "lib/client/server.h"
#include "lib/client/serverlist.h"
#include "state_fixture.h"

namespace vesk::client {
namespace {

using testing::FixedKeyPair;
using testing::FixedTime;

// Pins the exact JSON text of the client's stored records and checks the operations that need no
// network, such as lookups, filters and parsing of server addresses. Most JSON tests write a
// record to text, or read a literal and write it again, and compare whole strings, so key order,
// omitted fields and number formats all count. Servers and peers go straight between record and
// string, while server lists, identities and jobs go through a JSON value that is dumped here for
// comparison. The tests build their own records; the database password test also changes the
// shared configuration and has to clean it.
std::string Text(const OrderedJson& j) { return j.dump(); }

// --- Server ---------------------------------------------------------------

TEST(ServerRecord, ExactJson) {
  Server s;
  s.Name = "home";
  s.Url = "http://127.0.0.1:8080";
  s.Login = "bob";
  s.Password = "pw";
  s.LastCheck = FixedTime();
  s.Uptime = 42;
  s.UserKp = FixedKeyPair("u");
  s.WebRTC = true;
  // The whole string is compared, so a moved key fails the test as surely as a wrong value.
  // Description, country and the other unset fields leave no key behind, yet the key pair's zero
  // time is still written.
  EXPECT_EQ(*MarshalServer(s),
            R"({"name":"home","url":"http://127.0.0.1:8080","login":"bob","password":"pw",)"
            R"("last_check":"2023-11-15T00:13:20.123456+02:00","uptime":42,)"
            R"("user_kp":{"public":"pub-u","private":"priv-u","generated":"0001-01-01T00:00:00Z"},"webrtc":true})");
}

TEST(ServerRecord, EmptyRecordHasOnlyLastCheckAndReadsBack) {
  Server s;
  auto text = MarshalServer(s);
  ASSERT_TRUE(text);
  // A time has no empty form here: a check that never happened is written as year 1, while every
  // other empty field is left out.
  EXPECT_EQ(*text, R"({"last_check":"0001-01-01T00:00:00Z"})");
  auto back = UnmarshalServer(*text);
  ASSERT_TRUE(back);
  // Comparing the rewritten text covers all written fields at once, without listing them one by
  // one.
  EXPECT_EQ(*MarshalServer(*back), *text);
}

TEST(ServerRecord, CarriedFieldsSurviveAndUnknownKeysAreDropped) {
  const std::string full =
      R"({"name":"n","description":"d","public_key":"pk","url":"https://s","login":"l","password":"p",)"
      R"("presence":true,"last_check":"2024-02-29T23:59:59.5-05:30","uptime":-7,)"
      R"("user_kp":{"public":"a","private":"b","generated":"2020-01-01T00:00:00Z"},)"
      R"("manager_kp":{"public":"c","generated":"0001-01-01T00:00:00Z"},"country":"fr","allowed_delay":9,)"
      R"("backup":true,"webrtc":true})";
  // The literal already has the writer's key order, so equal text proves that each key was both
  // read and written. It also holds awkward values: half a second with offset -05:30, a negative
  // uptime, and a manager key pair without a private half, which must not gain an empty one.
  auto s = UnmarshalServer(full);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*MarshalServer(*s), full);

  // Keys are matched without regard to case, so "NAME" fills Name, but they are written back in
  // lower case. The unknown "extra" does not survive a read and write.
  auto mixed = UnmarshalServer(R"({"NAME":"n","Url":"u","extra":{"x":1},"last_check":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->Name, "n");
  EXPECT_EQ(*MarshalServer(*mixed), R"({"name":"n","url":"u","last_check":"0001-01-01T00:00:00Z"})");
}

TEST(ServerRecord, BadInputIsAnError) {
  // One input for each way to fail: a wrong type for a text, a number and a nested record, a time
  // that does not parse, a document that is not an object, and JSON that is cut short.
  for (const char* text : {R"({"name":1})", R"({"uptime":"x"})", R"({"user_kp":"x"})",
                           R"({"last_check":"yesterday"})", "[1]", "{"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(UnmarshalServer(text));
  }
}

TEST(ServerRecord, Uid) {
  struct Case {
    std::string login, password, url, uid;
  } cases[] = {
      {"", "", "http://h:1", "http://h:1"},
      {"bob", "", "http://h:1", "bob:@http://h:1"},
      {"", "pw", "http://h:1", ":pw@http://h:1"},
      {"bob", "pw", "http://h:1", "bob:pw@http://h:1"},
  };
  for (const auto& c : cases) {
    Server s;
    s.Login = c.login;
    s.Password = c.password;
    s.Url = c.url;
    EXPECT_EQ(s.GetUid(), c.uid);
  }
}

TEST(ServerRecord, ServerCardCopiesFieldsButNoKeyPair) {
  Server s;
  s.Name = "n";
  s.Description = "d";
  s.PublicKey = "pk";
  s.Url = "u";
  s.Login = "l";
  s.Password = "p";
  // The key pair is set so that a mix-up would show: the card's public key has to be the server's
  // "pk", not "pub-x" from this pair.
  s.UserKp = FixedKeyPair("x");
  auto c = s.GetServerCard();
  EXPECT_EQ(c.name(), "n");
  EXPECT_EQ(c.description(), "d");
  EXPECT_EQ(c.public_key(), "pk");
  EXPECT_EQ(c.url(), "u");
  EXPECT_EQ(c.login(), "l");
  EXPECT_EQ(c.password(), "p");
  EXPECT_EQ(c.signature(), "");
}

// Constructors parse the three textual forms; each makes a fresh key pair.
TEST(ServerConstructors, ParseTextualForms) {
  struct Case {
    const char* what;
    Result<Server> (*make)(const std::string&);
    std::string input, url, login, password;
  } cases[] = {
      {"url", CreateServerFromUrl, "http://h:1", "http://h:1", "", ""},
      {"uid plain", CreateServerFromUid, "http://h:1", "http://h:1", "", ""},
      {"uid with login", CreateServerFromUid, "bob:pw@http://h:1", "http://h:1", "bob", "pw"},
      {"uid empty password", CreateServerFromUid, "bob:@http://h:1", "http://h:1", "bob", ""},
      {"password cut at colon", CreateServerFromUid, "bob:p1:p2@http://h", "http://h", "bob", "p1"},
      {"two @", CreateServerFromUid, "http://a@b@c", "http://a", "", ""},
      {"vesk url", CreateServerFromVeskUrl, "vesk://http//h:1", "http://h:1", "", ""},
      {"vesk url, any scheme", CreateServerFromVeskUrl, "abcdefghttp//h:1", "http://h:1", "", ""},
      {"vesk url with login", CreateServerFromVeskUrl, "vesk://bob:pw@http//h", "http://h", "bob", "pw"},
      {"link", CreateServerFromInvitationLink, "vesk://http//h:1?Xy12", "http://h:1", "", ""},
      {"link without code", CreateServerFromInvitationLink, "vesk://http//h:1", "http://h:1", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = c.make(c.input);
    // A failed ASSERT leaves the whole test, so the cases after it do not run; the trace above
    // tells which row stopped it.
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->Url, c.url);
    EXPECT_EQ(s->Login, c.login);
    EXPECT_EQ(s->Password, c.password);
    ASSERT_TRUE(s->UserKp);
    EXPECT_FALSE(s->UserKp->Private.empty());
  }
}

TEST(ServerConstructors, NameIsTheTextGiven) {
  auto s = CreateServerFromUid("bob:pw@http://h:1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "bob:pw@http://h:1");
  EXPECT_EQ(s->GetUid(), "bob:pw@http://h:1");
  auto u = CreateServerFromUrl("http://h:2");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Name, "http://h:2");
}

TEST(ServerConstructors, RefuseWhatNoUidLooksLike) {
  EXPECT_FALSE(CreateServerFromUid("bob@http://h"));
  EXPECT_FALSE(CreateServerFromVeskUrl("vesk:/"));
}

TEST(ServerConstructors, VeskUrlRoundTrips) {
  for (const char* uid : {"http://h:1", "bob:pw@https://h/x"}) {
    auto s = CreateServerFromUid(uid);
    ASSERT_TRUE(s);
    // GetVeskUrl and CreateServerFromVeskUrl must undo each other, with and without a login, for
    // http and https, and with a path. Name is left out of the comparison because it holds the
    // text given, which differs between the two.
    auto back = CreateServerFromVeskUrl(s->GetVeskUrl());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetUid(), uid);
  }
  Server s;
  s.Url = "http://h:1";
  EXPECT_EQ(s.GetVeskUrl(), "vesk://http//h:1");
}

// --- ServerList -------------------------------------------------------------

ServerList ThreeServers() {
  ServerList l;
  l.Name = "list";
  // Two servers share the key "k1" but are separate objects, so the tests below can tell which of
  // them a lookup or an index returned.
  for (const char* key : {"k0", "k1", "k1"}) {
    auto s = std::make_shared<Server>();
    s->PublicKey = key;
    s->Url = std::string("http://") + key;
    l.Servers.push_back(s);
  }
  return l;
}

TEST(ServerListOps, FilterByIdxs) {
  ServerList l = ThreeServers();
  // No indexes means no servers, not all of them; the result still takes over the list's name.
  auto empty = l.FilterByIdxs({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Name, "list");
  EXPECT_TRUE(empty->Servers.empty());

  // The result follows the order of the indexes and repeats duplicates, so {2, 0, 2} gives three
  // entries, the first and last being the same server.
  auto picked = l.FilterByIdxs({2, 0, 2});
  ASSERT_TRUE(picked);
  ASSERT_EQ(picked->Servers.size(), 3u);
  EXPECT_EQ(picked->Servers[0], l.Servers[2]);  // shared, not copied
  EXPECT_EQ(picked->Servers[1], l.Servers[0]);
  EXPECT_EQ(picked->Servers[2], l.Servers[2]);

  // One bad index fails the whole call, even beside good ones: in {0, 3} the 0 is valid, but 3 is
  // already one past the end of three servers. Negative indexes are refused in the same way.
  for (std::vector<int64_t> bad : {std::vector<int64_t>{0, 3}, {-1}, {1, 2, 7}}) {
    auto r = l.FilterByIdxs(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "requested server out of range of defined message servers");
  }
}

TEST(ServerListOps, Lookups) {
  ServerList l = ThreeServers();
  // Valid indexes run from 0 to 2, so these are the nearest values outside on either side.
  for (int64_t bad : {-1, 3}) EXPECT_FALSE(l.GetServerByIdx(bad));
  EXPECT_EQ(*l.GetServerByIdx(1), l.Servers[1]);
  EXPECT_EQ(l.GetServerByPubkey("k1"), l.Servers[1]);  // the first of two
  EXPECT_EQ(l.GetServerByPubkey("k9"), nullptr);
  // Public keys are compared exactly, unlike the JSON keys of a server record. A miss is a null
  // pointer, whereas a bad index gives a failed result.
  EXPECT_EQ(l.GetServerByPubkey("K1"), nullptr);
}

TEST(ServerListOps, AddUrlsAndJson) {
  ServerList l;
  EXPECT_EQ(Text(ServerListToJson(l)), "{}");
  ASSERT_TRUE(l.AddUrls({"http://a", "http://b"}));
  ASSERT_EQ(l.Servers.size(), 2u);
  EXPECT_EQ(l.Servers[1]->Url, "http://b");
  // Dumping and parsing again takes the list through real text, as loading from storage would. The
  // expected value comes from the list itself and not from a literal.
  auto back = ServerListFromJson(Json::parse(Text(ServerListToJson(l))));
  ASSERT_TRUE(back);
  EXPECT_EQ(Text(ServerListToJson(*back)), Text(ServerListToJson(l)));
}

// --- Peer -------------------------------------------------------------------

TEST(PeerRecord, OnlyUidAndExpiryWhenEmpty) {
  Peer p;
  p.Uid = "u1";
  // The password is set only to show that it stays out of the record: the expected text has the
  // uid and the expiry, which is written even when it is zero.
  p.SetDbPassword("secret");
  EXPECT_EQ(*MarshalPeer(p), R"({"uid":"u1","invitation_expiry":"0001-01-01T00:00:00Z"})");
}

TEST(PeerRecord, EveryFieldSurvivesARoundTrip) {
  // Keys in record order; nested records in theirs.
  const std::string full =
      R"({"uid":"u","name":"Bob","avatar":"a","avatars":[{"File":"f.png","Date":"2023-11-15T00:13:20.123456+02:00"},{"File":"","Date":"0001-01-01T00:00:00Z"}],)"
      R"("my_name":"me","my_avatar":"ma",)"
      R"("my_identity":{"public":"i","private":"I","generated":"0001-01-01T00:00:00Z"},)"
      R"("my_encryption_kp":{"public":"e","private":"E","generated":"0001-01-01T00:00:00Z"},)"
      R"("my_lookup_kp":{"public":"l","private":"L","generated":"0001-01-01T00:00:00Z"},)"
      R"("my_sym_key":"c3ltCg==","my_pull_servers":["http://a","x:y@http://b"],)"
      R"("contact_public_key":"cpk","contact_lookup_key":"clk","contact_encryption":"ce",)"
      R"("contact_pull_servers":["http://c"],"invitation_id":"inv","invitation_url":"iu","invitation_message":"hi",)"
      R"("invitation_expiry":"2030-01-01T00:00:00Z",)"
      R"("last_message":{"outbound":true,"messagetype":"1","message":"hello",)"
      R"("conversation_status":{"uuid":"s1","reply_to_uuid":"s0","sent":1700000000,"received":1700000001},)"
      R"("contact":{"name":"c","pull_servers":[{"url":"http://a","login":"x"}],"version":2},)"
      R"("server_delivery_uuid":"d","server_delivery_timestamp":18446744073709551615,"file_paths":["/p/1","/p/2"],)"
      R"("current_location":{"time":7,"latitude":48.85,"longitude":-2.5,"altitude":-3},)"
      R"("appdata":"AAEC","dbfile":"db1","dbid":12},)"
      R"("visible":true,"send_delivery_ack":true,"send_processing_ack":true,"visible_password":"vp","password_type":"pt",)"
      R"("blocked":true,"message_notification":"mn","matriochka_mode":true,"server_delivery_info":true,)"
      R"("calls_allowed":true,"direct_mode":true,"db_ids":["d1","d2"],"type":"t","personnae_db_id":"pd",)"
      R"("invitation_kp":{"public":"k","private":"K","generated":"0001-01-01T00:00:00Z"},)"
      R"("dr_kp_public":"dp","dr_kp_private":"dq","dr_root_key":"dr","dr_initiator":true,)"
      R"("contact_dr_public_key":"cdp","dr_state_json":"{\"a\":1}"})";
  // Equal text proves that no key was lost on the way in or out. The delivery timestamp
  // 18446744073709551615 is the largest unsigned 64-bit value, which a signed integer or a double
  // cannot hold exactly. The ratchet state is JSON kept inside a string, so its quotes must stay
  // escaped.
  auto p = UnmarshalPeer(full);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*MarshalPeer(*p), full);
  // Both are pointers that may be null, so they are checked before the next lines follow them.
  ASSERT_TRUE(p->LastMessage && p->LastMessage->Status);
  EXPECT_EQ(p->LastMessage->Status->sent(), 1700000000u);
  EXPECT_EQ(p->Avatars[0].File, "f.png");
}

TEST(PeerRecord, ContactCards) {
  ServerStorage noServers;  // of no identity: cards carry no servers
  Peer p;
  p.MyIdentity = FixedKeyPair("i");
  p.MyLookupKp = FixedKeyPair("l");
  p.MyEncryptionKp = FixedKeyPair("e");
  p.MySymKey = "sym";
  p.DrRootKey = "root";
  p.DrKpPublic = "drpub";
  p.MyName = "me";
  p.Name = "Bob";
  p.ContactPublicKey = "cpk";
  p.ContactLookupKey = "clk";
  p.ContactEncryption = "ce";
  p.InvitationId = "inv";
  p.InvitationMessage = "hi";

  auto mine = p.GetMyContact(noServers);  // no current identity: no servers, no failure
  EXPECT_EQ(mine.contact_public_key(), "pub-i");
  EXPECT_EQ(mine.lookup_public_key(), "pub-l");
  EXPECT_EQ(mine.encryption_public_key(), "pub-e");
  EXPECT_EQ(mine.name(), "me");
  EXPECT_EQ(mine.symetric_key(), "sym");
  EXPECT_EQ(mine.dr_root_key(), "root");
  EXPECT_EQ(mine.dr_public_key(), "drpub");
  EXPECT_EQ(mine.invitation_id(), "inv");
  EXPECT_EQ(mine.invitation_message(), "hi");
  EXPECT_EQ(mine.version(), 0u);

  // The contact's card is built from the Contact fields and Name. The symmetric key and the
  // ratchet values set above appear on the peer's own card only, so they must be empty here.
  auto theirs = p.GetContact(noServers);
  EXPECT_EQ(theirs.contact_public_key(), "cpk");
  EXPECT_EQ(theirs.lookup_public_key(), "clk");
  EXPECT_EQ(theirs.encryption_public_key(), "ce");
  EXPECT_EQ(theirs.name(), "Bob");
  EXPECT_EQ(theirs.symetric_key(), "");
  EXPECT_EQ(theirs.dr_root_key(), "");
  EXPECT_EQ(theirs.dr_public_key(), "");

  // Whether an invitation is pending depends on the contact's public key and not on the invitation
  // id: "inv" is set in both checks, and only clearing the key changes the answer.
  EXPECT_FALSE(p.InvitationPending());
  p.ContactPublicKey.clear();
  EXPECT_TRUE(p.InvitationPending());
}

TEST(PeerRecord, DbPasswordChoice) {
  // This is a reference to the configuration that the peer also consults, so changes made here
  // decide what GetDbPassword finds. The peer's own password comes first, then the one in memory;
  // with neither, the call fails.
  Config& c = GetConfig();
  struct Case {
    const char* own;
    const char* mem;
    const char* want;  // nullptr: "password not set"
  } cases[] = {{"own", "mem", "own"}, {"", "mem", "mem"}, {"own", nullptr, "own"}, {"", nullptr, nullptr}};
  for (const auto& k : cases) {
    // Without this, "mem" from the second case would still be set in the fourth, which expects an
    // error.
    c.Clean();
    if (k.mem) {
      ASSERT_TRUE(c.SetMemPass(k.mem));
    }
    Peer p;
    p.SetDbPassword(k.own);
    auto got = p.GetDbPassword();
    if (k.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, k.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "password not set");
    }
  }
  // Leaves no memory password behind for tests that run later in the same process.
  c.Clean();
}

TEST(PeerRecord, RatchetSessionWritesIntoTheRecord) {
  Peer none;
  none.Uid = "u0";
  // A peer without ratchet keys and saved state yields an error, not an empty session.
  EXPECT_FALSE(none.GetDRSession());

  auto pair = NewDRKeyPairText();
  ASSERT_TRUE(pair);
  Peer p;
  p.Uid = "u1";
  p.DrInitiator = true;
  p.DrKpPrivate = pair->privateKey;
  p.DrKpPublic = pair->publicKey;
  // The root key is stored as Base64 text of 32 bytes. Fixed bytes will do, as the test looks only
  // at whether the state is kept.
  p.DrRootKey = Base64Encode(Bytes(32, 7));
  auto session = p.GetDRSession();
  ASSERT_TRUE(session) << session.error().text();
  // Opening the session has a side effect: the new state is written into the peer, where the next
  // call finds it.
  EXPECT_FALSE(p.DrStateJson.empty());
  // A copy is needed because the second call works on the same field; comparing the field with
  // itself would prove nothing.
  std::string saved = p.DrStateJson;
  ASSERT_TRUE(p.GetDRSession());  // restored, not made anew
  EXPECT_EQ(p.DrStateJson, saved);
}

TEST(PeerListOps, FirstMatchInListOrder) {
  PeerList l;
  for (int i = 0; i < 3; ++i) {
    auto p = std::make_shared<Peer>();
    p->Name = i < 2 ? "twin" : "solo";
    p->ContactPublicKey = "pk" + std::to_string(i);
    p->InvitationId = "inv" + std::to_string(i);
    // Peer 0 gets no lookup pair, so the search by lookup key has to cope with an absent one
    // before it reaches peer 1.
    if (i > 0) p->MyLookupKp = FixedKeyPair(std::to_string(i));
    l.Peers.push_back(p);
  }
  EXPECT_EQ(l.GetFromName("twin"), l.Peers[0]);
  EXPECT_EQ(l.GetFromName("TWIN"), nullptr);
  EXPECT_EQ(l.GetFromPublicKey("pk2"), l.Peers[2]);
  EXPECT_EQ(l.GetFromInvitationId("inv1"), l.Peers[1]);
  EXPECT_EQ(l.GetFromMyLookupKey("pub-1"), l.Peers[1]);
  EXPECT_EQ(l.GetFromMyLookupKey(""), nullptr);  // a peer without a pair never matches
}

// --- Stored message views ---------------------------------------------------

TEST(StoredMessages, UserMessageToDbMessageKeepsPathsNotContents) {
  vesklib::UserMessage um;
  um.set_type("3");
  um.set_data("two files");
  um.set_from("sender-key");
  um.mutable_status()->set_uuid("st");
  for (const char* name : {"a.bin", "b.bin"}) {
    auto* f = um.add_files();
    f->set_filename(name);
    // The marker text is in both files, so a single search can later prove that neither content
    // was carried over.
    f->set_data(std::string("FILE-CONTENT-") + name);
  }
  // The stored paths come from the last argument, in its order; the file names inside the message
  // are not used for them.
  auto d = UserMessageToDbMessage(true, um, {"/s/1", "/s/2"});
  EXPECT_TRUE(d.outbound());
  EXPECT_EQ(d.type(), "3");
  EXPECT_EQ(d.data(), "two files");
  EXPECT_EQ(d.status().uuid(), "st");
  ASSERT_EQ(d.file_paths_size(), 2);
  EXPECT_EQ(d.file_paths(0), "/s/1");
  EXPECT_EQ(d.file_paths(1), "/s/2");
  EXPECT_EQ(d.from(), "");
  // Protobuf stores strings as raw bytes, so searching the serialized message would find the
  // contents in any field, not only in those checked above.
  EXPECT_EQ(d.SerializeAsString().find("FILE-CONTENT"), std::string::npos);
}

TEST(StoredMessages, ViewJson) {
  vesklib::DbMessage d;
  d.set_data("hi");
  // The row id and database file come from the arguments, not from the message. An outbound flag
  // of false is still written, while an empty type, status or location has no key.
  auto bare = DbMessageToInternalUserMessage(1, "D", d);
  EXPECT_EQ(bare.Dbid, 1);
  EXPECT_EQ(bare.Dbfile, "D");
  EXPECT_EQ(Text(InternalUserMessageToJson(bare)), R"({"outbound":false,"message":"hi","dbfile":"D","dbid":1})");

  d.set_outbound(true);
  d.mutable_status()->set_uuid("s");
  d.mutable_status()->set_processed(9);
  // Latitude is a float. Widened to a double it would print as 48.849998..., so the expected 48.85
  // shows that it is written with a float's short form.
  d.mutable_current_location()->set_latitude(48.85f);
  // The explicit length matters: the literal begins with a zero byte, and without the 2 the string
  // would be empty. The two bytes come out in Base64 as "AAE=".
  d.set_appdata(std::string("\x00\x01", 2));
  auto full = DbMessageToInternalUserMessage(2, "E", d);
  EXPECT_EQ(Text(InternalUserMessageToJson(full)),
            R"({"outbound":true,"message":"hi","conversation_status":{"uuid":"s","processed":9},)"
            R"("current_location":{"latitude":48.85},"appdata":"AAE=","dbfile":"E","dbid":2})");
}

TEST(StoredMessages, BinaryMessageStillEncodes) {
  InternalUserMessage m;
  // The byte 0xFF can never occur in UTF-8, and JSON text must be valid Unicode. DumpJson puts the
  // replacement character, bytes EF BF BD, in its place, so the message is still written and the
  // "ok" stays readable.
  m.Message = std::string("ok\xff", 3);
  auto text = DumpJson(InternalUserMessageToJson(m));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"outbound\":false,\"message\":\"ok\xEF\xBF\xBD\"}");
}

// --- Identity -----------------------------------------------------------------

TEST(IdentityRecord, FreshIdentityKeys) {
  Identity id;
  id.Nickname = "Alice";
  id.RootKp = FixedKeyPair("root");
  id.MessageServers.DbFile = "srv";
  id.Uuid = "uu";
  // Peers and known servers are written as {} even when empty, unlike the optional fields, which
  // vanish. RootKp appears under the key "id_kp".
  EXPECT_EQ(Text(IdentityToJson(id)),
            R"({"nickname":"Alice","id_kp":{"public":"pub-root","private":"priv-root","generated":"0001-01-01T00:00:00Z"},)"
            R"("peers":{},"known_servers":{},"message_servers":{"db_file":"srv"},"uuid":"uu"})");
  id.Peers.DbFile = "prs";
  EXPECT_EQ(IdentityToJson(id)["peers"].dump(), R"({"db_file":"prs"})");
}

TEST(IdentityRecord, CarriedFieldsSurvive) {
  const std::string full =
      R"({"nickname":"n","default_avatar":"da","avatars":[{"File":"f","Date":"0001-01-01T00:00:00Z"}],)"
      R"("id_kp":{"public":"r","private":"R","generated":"0001-01-01T00:00:00Z"},"status":"busy",)"
      R"("peers":{"db_file":"p"},"hidden_peers":["AAEC","/w=="],"faces":[{"uid":"f1","invitation_expiry":"0001-01-01T00:00:00Z"}],)"
      R"("device":{"public":"d","generated":"0001-01-01T00:00:00Z"},)"
      R"("known_servers":{"name":"ks","servers":[{"name":"a","url":"http://a","last_check":"0001-01-01T00:00:00Z"}]},)"
      R"("message_servers":{"db_file":"m"},"default_db_password":"ddp","db_password_store":true,)"
      R"("owned_devices":[{"uid":"o1","name":"phone","invitation_expiry":"0001-01-01T00:00:00Z"}],)"
      R"("static_mtk_server_paths":[{"name":"path"},{}],"dynamic_mtk_serve_rules":["r1"],)"
      R"("invitation_timeout":3600,"uuid":"uu"})";
  // The literal covers nested lists and binary values, and its second static path is an empty list
  // that must keep its place as {}.
  auto id = IdentityFromJson(Json::parse(full));
  ASSERT_TRUE(id) << id.error().text();
  // The first star unwraps the result, the second follows the pointer to the identity inside it.
  EXPECT_EQ(Text(IdentityToJson(**id)), full);
  EXPECT_EQ((*id)->HiddenPeers[1], Bytes{0xff});
}

TEST(IdentityRecord, UnknownKeysIgnoredAndWrongTypesRefused) {
  auto id = IdentityFromJson(Json::parse(R"({"Nickname":"n","future":[1,2],"uuid":"u"})"));
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)->Nickname, "n");
  // Each input has a known key with an unusable value: an array for a list record, text that is
  // not Base64, an object for an array, and a fraction for a whole number.
  for (const char* bad : {R"({"peers":[]})", R"({"hidden_peers":["***"]})", R"({"faces":{}})",
                          R"({"invitation_timeout":1.5})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IdentityFromJson(Json::parse(bad)));
  }
}

TEST(Jobs, JsonFormsOmitEmptyKeys) {
  BackgroundJob b;
  EXPECT_EQ(Text(BackgroundJobToJson(b)), "{}");
  b.RootPublic = "root";
  RequestsJob job;
  // The job's server is optional and starts out unset, so it has to be given a value before its
  // fields can be reached.
  job.Server = Server{};
  job.Server->Url = "http://s";
  job.LookupKeys.push_back(FixedKeyPair("k"));
  b.Jobs.push_back(job);
  // An empty request job is not skipped: it is written as {} and keeps its position in the array.
  b.Jobs.push_back(RequestsJob{});
  const std::string want =
      R"({"root_public":"root","jobs":[{"server":{"url":"http://s","last_check":"0001-01-01T00:00:00Z"},)"
      R"("lookup_keys":[{"public":"pub-k","private":"priv-k","generated":"0001-01-01T00:00:00Z"}]},{}]})";
  EXPECT_EQ(Text(BackgroundJobToJson(b)), want);
  auto back = BackgroundJobFromJson(Json::parse(want));
  ASSERT_TRUE(back);
  EXPECT_EQ(Text(BackgroundJobToJson(*back)), want);
}

TEST(RandomStrings, LengthAndAlphabet) {
  struct Case {
    int64_t min, max;
  } cases[] = {{4, 20}, {8, 8}, {8, 14}, {0, 0}};
  // Both limits are inclusive. {8, 8} leaves one possible length and {0, 0} allows only the empty
  // string.
  for (const auto& c : cases) {
    // The length is random, so one draw proves little; 200 draws make a value outside the limits
    // likely to show up.
    for (int i = 0; i < 200; ++i) {
      std::string s = randomLenString(c.min, c.max);
      ASSERT_GE(static_cast<int64_t>(s.size()), c.min);
      ASSERT_LE(static_cast<int64_t>(s.size()), c.max);
      // std::isalnum is undefined for negative values, and a plain char may be negative, hence the
      // cast.
      for (char ch : s) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << s;
    }
  }
}

}  // namespace
}  // namespace vesk::client
