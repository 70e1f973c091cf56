// The server's store and long-poll registry on their own: claims that are
// finished, released or left behind by a crash, and waking by key.
#include "server/store.h"

#include <gtest/gtest.h>

#include <chrono>

#include "lib/keypair.h"
#include "lib/sqlitedb.h"
#include "lib/util/files.h"
#include "server/fixture.h"
#include "server/waiters.h"

namespace vesk::server::testing {
namespace {

using namespace std::chrono_literals;

// The fingerprints of the bound keys BoundAmong names.
std::set<std::string> BoundKeys(const Result<std::map<std::string, int64_t>>& bound) {
  std::set<std::string> keys;
  if (bound)
    for (const auto& [fp, used] : *bound) keys.insert(fp);
  return keys;
}

TEST(StoreTest, ClaimFinishReleaseAndCrash) {
  TempDir dir;
  const std::string path = dir.Sub("s.db");
  {
    auto store = Store::Open(path);
    ASSERT_TRUE(store) << store.error().text();
    auto& s = **store;
    ASSERT_TRUE(s.PutMessages({{"A", ToBytes("a1")}, {"B", ToBytes("b1")}, {"A", ToBytes("a2")}}, 1));

    auto first = s.ClaimFor({"A"}, 1 << 20, 1);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->messages.size(), 2u);
    EXPECT_EQ(ToString(first->messages[0]), "a1");
    // Claimed messages are not handed to a second poll meanwhile.
    EXPECT_TRUE(s.ClaimFor({"A"}, 1 << 20, 1)->empty());
    ASSERT_TRUE(s.Release(*first));
    auto second = s.ClaimFor({"A", "B"}, 1 << 20, 1);
    ASSERT_EQ(second->messages.size(), 3u);
    EXPECT_EQ(ToString(second->messages[1]), "b1");  // arrival order across keys
    ASSERT_TRUE(s.Finish(*second));
    EXPECT_EQ(*s.CountMessages(), 0);

    // A claim that is never finished (the process dies) ...
    ASSERT_TRUE(s.PutMessages({{"C", ToBytes("c1")}}, 1));
    ASSERT_EQ(s.ClaimFor({"C"}, 1 << 20, 1)->messages.size(), 1u);
  }
  // ... is collectable again after a restart.
  auto store = Store::Open(path);
  ASSERT_TRUE(store);
  auto again = (*store)->ClaimFor({"C"}, 1 << 20, 1);
  ASSERT_EQ(again->messages.size(), 1u);
  EXPECT_EQ(ToString(again->messages[0]), "c1");
}

TEST(StoreTest, ClaimStopsAtTheSizeLimitButTakesAtLeastOne) {
  TempDir dir;
  auto store = Store::Open(dir.Sub("s.db"));
  ASSERT_TRUE(store);
  auto& s = **store;
  ASSERT_TRUE(s.PutMessages({{"K", Bytes(100, 1)}, {"K", Bytes(100, 2)}, {"K", Bytes(100, 3)}}, 1));
  struct Case {
    size_t limit;
    size_t want;
  };
  for (Case c : {Case{10, 1}, Case{100, 1}, Case{200, 2}, Case{299, 2}, Case{300, 3}}) {
    auto claim = s.ClaimFor({"K"}, c.limit, 1);
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->messages.size(), c.want) << c.limit;
    ASSERT_TRUE(s.Release(*claim));
  }
}

TEST(StoreTest, ShortCodesAreUniqueAndRunOut) {
  TempDir dir;
  auto store = Store::Open(dir.Sub("s.db"));
  ASSERT_TRUE(store);
  auto& s = **store;
  std::set<std::string> codes;
  // 62 one-character codes exist; after they are taken, posting fails.
  for (int i = 0; i < 62 * 3; ++i) {
    auto code = s.PutInvitation(1, "u" + std::to_string(i), "t", Bytes(), ToBytes("p"), 100, 1);
    if (!code) {
      EXPECT_EQ(code.error().text(), "no free short code");
      continue;
    }
    EXPECT_TRUE(codes.insert(*code).second) << *code;
  }
  EXPECT_LE(codes.size(), 62u);
  EXPECT_GT(codes.size(), 40u);
  // Once they expire, codes are free again.
  EXPECT_TRUE(s.PutInvitation(1, "late", "t", Bytes(), ToBytes("p"), 1000, 101));
}

TEST(StoreTest, AnswersAreHandedToPollsOfTheirTemporaryKeyOnce) {
  TempDir dir;
  auto store = Store::Open(dir.Sub("s.db"));
  ASSERT_TRUE(store);
  auto& s = **store;
  ASSERT_TRUE(s.PutAnswer({"u1", "T", "F", ToBytes("p1"), 100}));
  ASSERT_TRUE(s.PutAnswer({"u2", "", "F", ToBytes("p2"), 100}));  // invitation not known here
  EXPECT_TRUE(s.ClaimFor({"other"}, 1000, 1)->empty());
  auto c = s.ClaimFor({"T"}, 1000, 1);
  ASSERT_TRUE(c->answer);
  EXPECT_EQ(c->answer->uuid, "u1");
  ASSERT_TRUE(s.Finish(*c));
  EXPECT_TRUE(s.ClaimFor({"T"}, 1000, 1)->empty());
  EXPECT_TRUE(s.ClaimFor({""}, 1000, 1)->empty());
  // Both stay readable by id until they expire.
  EXPECT_TRUE(s.GetAnswer("u1", 100)->has_value());
  EXPECT_TRUE(s.GetAnswer("u2", 100)->has_value());
  ASSERT_TRUE(s.Purge(101));
  EXPECT_FALSE(s.GetAnswer("u1", 0)->has_value());
}

// A short code finds its invitation, with the right password, as often as it
// is asked until an answer to the invitation is kept or it expires. A row an
// older server marked as fetched once is no exception.
TEST(StoreTest, InvitationsStayFetchableUntilAnswered) {
  TempDir dir;
  const std::string path = dir.Sub("s.db");
  const Bytes pw = ToBytes("digest");
  std::string code, old;
  {
    auto store = Store::Open(path);
    ASSERT_TRUE(store);
    code = *(*store)->PutInvitation(8, "u1", "T", pw, ToBytes("p1"), 100, 1);
    old = *(*store)->PutInvitation(8, "u2", "T", pw, ToBytes("p2"), 100, 1);
  }
  {
    auto db = openSqlite(path, 0);
    ASSERT_TRUE(db);
    ASSERT_TRUE(execScript(db->get(), ("UPDATE invitations SET fetched=1 WHERE shortcode='" + old + "'").c_str()));
  }
  auto store = Store::Open(path);
  ASSERT_TRUE(store);
  auto& s = **store;
  for (const auto& c : {code, code, old}) {
    auto found = s.FindInvitation(c, pw, 50);
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->has_value()) << c;
    EXPECT_EQ((*found)->uuid, c == code ? "u1" : "u2");
  }
  EXPECT_FALSE(s.FindInvitation(code, ToBytes("other"), 50)->has_value());
  EXPECT_FALSE(s.FindInvitation(code, pw, 101)->has_value());  // expired

  ASSERT_TRUE(s.PutAnswer({"u1", "T", "F", ToBytes("a"), 100}));
  EXPECT_FALSE(s.FindInvitation(code, pw, 50)->has_value());
  EXPECT_TRUE(s.FindInvitation(old, pw, 50)->has_value());
  // The posting side still finds it by id (for the answer's temporary key).
  EXPECT_TRUE(s.InvitationByUuid("u1", 50)->has_value());
}

// What an operator reads when the store cannot be opened: the path and the
// reason, as the store has always put them.
// A database from before bindings were by fingerprint holds key texts, one
// row per framing bound: it opens with one binding per key, as used at the
// time it opens, and the texts that name no key are gone.
TEST(StoreTest, BindingsByTextBecomeBindingsByFingerprint) {
  TempDir dir;
  const std::string path = dir.Sub("s.db");
  auto kp = NewKeyPair();
  auto other = NewKeyPair();
  ASSERT_TRUE(kp && other);
  Bytes framed = {0xCA, 0x03, 'P', 'G', 'P'};  // a marker packet in front: the same key
  Bytes bin = *Base64Decode(kp->Public);
  framed.insert(framed.end(), bin.begin(), bin.end());
  {
    auto db = openSqlite(path);
    ASSERT_TRUE(db);
    const std::string old = "CREATE TABLE bound_keys(lookup_key TEXT PRIMARY KEY, since INTEGER NOT NULL);"
                            "INSERT INTO bound_keys VALUES('" + kp->Public + "', 10), ('" + Base64Encode(framed) +
                            "', 20), ('" + other->Public + "', 30), ('not a key', 40);";
    ASSERT_TRUE(execScript(db->get(), old.c_str()));
  }
  auto store = Store::Open(path, 5000);
  ASSERT_TRUE(store) << store.error().text();
  auto& s = **store;
  const std::string fp = *KeyIdentity(kp->Public), otherFp = *KeyIdentity(other->Public);
  EXPECT_EQ(*KeyIdentity(Base64Encode(framed)), fp);
  EXPECT_EQ(BoundKeys(s.BoundAmong({fp, otherFp, "F3"})), (std::set<std::string>{fp, otherFp}));
  // Two rows: room for one more under a limit of three.
  EXPECT_EQ(*s.Bind({"F3"}, "", 5000, {0, 3}), Store::BindVerdict::kBound);
  EXPECT_EQ(*s.Bind({"F4"}, "", 5000, {0, 3}), Store::BindVerdict::kFull);
  // Proven again a day later, the key is marked used; the other expires.
  ASSERT_TRUE(s.Bind({fp}, "", 5000 + 86401, {0, 3}));
  ASSERT_TRUE(s.Purge(5000 + 86401, 5001));
  EXPECT_EQ(BoundKeys(s.BoundAmong({fp, otherFp, "F3"})), (std::set<std::string>{fp}));
}

// New bindings stay within a limit per client address (those bound already
// count as nothing new); a poll's keys are bound all or none.
TEST(StoreTest, BindingsPerAddress) {
  TempDir dir;
  auto store = Store::Open(dir.Sub("s.db"), 100);
  ASSERT_TRUE(store) << store.error().text();
  auto& s = **store;
  const BindLimits two{2, 0};
  EXPECT_EQ(*s.Bind({"A", "B"}, "10.0.0.1", 100, two), Store::BindVerdict::kBound);
  EXPECT_EQ(*s.Bind({"A", "C"}, "10.0.0.1", 100, two), Store::BindVerdict::kAddressFull);
  EXPECT_EQ(*s.Bind({"A"}, "10.0.0.1", 100, two), Store::BindVerdict::kBound);
  EXPECT_EQ(*s.Bind({"A", "C"}, "10.0.0.2", 100, two), Store::BindVerdict::kBound);
  EXPECT_EQ(BoundKeys(s.BoundAmong({"A", "B", "C"})), (std::set<std::string>{"A", "B", "C"}));
}

TEST(StoreTest, OpenFailuresNameWhatWentWrong) {
  TempDir dir;
  const std::string missing = dir.Sub("gone/s.db");
  const std::string garbage = dir.Sub("garbage.db");
  ASSERT_TRUE(WriteFileAtomic(garbage, Bytes(4096, 0x5a), 0600));
  struct Case {
    std::string path, text;
  } cases[] = {
      {missing, "store: open " + missing + ": No such file or directory"},
      {garbage, "store: file is not a database"},
  };
  for (const auto& c : cases) {
    auto store = Store::Open(c.path);
    ASSERT_FALSE(store) << c.path;
    EXPECT_EQ(store.error().text(), c.text);
  }
}

TEST(WaitersTest, WakesOnlyPollsOfTheKeyAndHonoursTheCap) {
  Waiters w(2);
  auto a = w.Register({"k1", "k2"});
  auto b = w.Register({"k3"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(w.Register({"k4"}), nullptr);
  w.Wake("k2");
  EXPECT_TRUE(a->WaitUntil(std::chrono::steady_clock::now() + 60s));
  EXPECT_FALSE(b->WaitUntil(std::chrono::steady_clock::now()));
  b.reset();
  EXPECT_EQ(w.active(), 1u);
  auto c = w.Register({"k4"});
  ASSERT_TRUE(c);
  w.Close();
  EXPECT_TRUE(c->WaitUntil(std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(w.Register({"k5"}), nullptr);
}

TEST(ListenAddressTest, Parses) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:0", true, "127.0.0.1", 0},     {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"[::1]:9", true, "::1", 9},               {"localhost:65535", true, "localhost", 65535},
      {"127.0.0.1", false, "", 0},               {":80", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},         {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:80x", false, "", 0},           {"127.0.0.1:", false, "", 0},
  };
  for (const auto& c : cases) {
    auto got = ParseListenAddress(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got->first, c.host);
      EXPECT_EQ(got->second, c.port);
    }
  }
}

}  // namespace
}  // namespace vesk::server::testing
