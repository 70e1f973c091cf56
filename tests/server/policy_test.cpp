// The server's policy against hostile or unlucky clients, over real HTTP:
// replays and stale polls, confirmed delivery, quotas, long-poll slots and
// per-address budgets.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "lib/lookupproof.h"
#include "server/fixture.h"

namespace vesk::server::testing {
namespace {

using namespace std::chrono_literals;

class PolicyTest : public ::testing::Test {
 protected:
  Options Opts() {
    Options o;
    o.dataDir = dir_.Sub("data");
    o.clock = clock_.Fn();
    return o;
  }
  void Start(Options o) { running_ = std::make_unique<RunningServer>(std::move(o)); }
  void Restart(Options o) {
    running_.reset();
    Start(std::move(o));
    client_.Url = url();
  }
  const std::string& url() const { return running_->url(); }
  MessageServer& server() { return running_->server(); }
  void Post(const std::string& destination, const std::string& payload) {
    auto r = Exchange(client_, client::BuildToServerMessageFromUserMessage(client_, UserMessageFor(destination, payload)));
    ASSERT_TRUE(r) << r.error().text();
  }
  RawAnswer PostRaw(const vesklib::ToServerMessage& req) {
    auto sealed = client::ProcessOutboundMessage(client_, req);
    if (!sealed) throw std::runtime_error(sealed.error().text());
    return Raw("POST", url() + "/msg", ToString(*sealed));
  }
  std::vector<std::string> Payloads(const vesklib::FromServerMessage& m) {
    std::vector<std::string> out;
    for (const auto& c : m.chat()) out.push_back(c.payload());
    return out;
  }
  void AwaitHeldPolls(size_t n) {
    for (int i = 0; i < 3000 && server().activeLongPolls() != n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server().activeLongPolls(), n);
  }

  TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<RunningServer> running_;
  client::Server client_;
};

TEST_F(PolicyTest, ReplayedAndStaleRequestsAreRefused) {
  Options o = Opts();
  o.freshnessSeconds = 600;
  Start(o);
  client_ = ClientFor(url());

  // A post captured on the wire and posted again, as is or sealed anew.
  auto post = client::BuildToServerMessageFromUserMessage(client_, UserMessageFor("R", "once"));
  auto sealed = client::ProcessOutboundMessage(client_, post);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(Raw("POST", url() + "/msg", ToString(*sealed)).status, 200);
  auto again = Raw("POST", url() + "/msg", ToString(*sealed));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "replayed request: refused\n");
  EXPECT_EQ(again.Header("vesk-refusal"), "replayed");
  EXPECT_EQ(PostRaw(post).status, 409);

  // Polls: the time stamp must lie within the window, either way, and a
  // poll is answered once.
  struct Case {
    const char* name;
    int64_t offset;
    long status;
  };
  const Case cases[] = {
      {"a window old", -600, 200}, {"a window ahead", 600, 200},  {"older", -601, 403},
      {"later", 601, 403},         {"zero", -kFakeEpoch, 403},
  };
  for (const auto& c : cases) {
    auto got = PostRaw(Poll({"nothing"}, 0, kFakeEpoch + c.offset));
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    if (c.status == 403) {
      EXPECT_TRUE(got.body.starts_with("clock: request dated ")) << c.name << ": " << got.body;
      EXPECT_EQ(got.Header("vesk-refusal"), "clock") << c.name;
    }
  }
  auto poll = Poll({"R"});
  auto sealedPoll = client::ProcessOutboundMessage(client_, poll);
  ASSERT_TRUE(sealedPoll);
  EXPECT_EQ(Raw("POST", url() + "/msg", ToString(*sealedPoll)).status, 200);
  EXPECT_EQ(Raw("POST", url() + "/msg", ToString(*sealedPoll)).status, 409);

  // A restart forgets none of them.
  Restart(o);
  EXPECT_EQ(Raw("POST", url() + "/msg", ToString(*sealed)).status, 409);
  EXPECT_EQ(Raw("POST", url() + "/msg", ToString(*sealedPoll)).status, 409);
  EXPECT_EQ(*server().store().CountMessages(), 0);

  // A refused request may be sent again: it was not accepted.
  Options tight = Opts();
  tight.quotaMessages = 1;
  Restart(tight);
  Post("Q", "fills the quota");
  auto over = client::BuildToServerMessageFromUserMessage(client_, UserMessageFor("Q", "over"));
  EXPECT_EQ(PostRaw(over).status, 507);
  ASSERT_TRUE(Exchange(client_, Poll({"Q"})));
  EXPECT_EQ(PostRaw(over).status, 200);
}

TEST_F(PolicyTest, ConfirmingClientsGetWhatTheyDidNotConfirmAgain) {
  Start(Opts());
  client_ = ClientFor(url());
  Post("K", "a");
  Post("K", "b");

  // The first answer is lost on the way: the next poll confirms nothing and
  // gets both again, under a new token.
  auto first = Exchange(client_, ConfirmingPoll({"K"}, 0));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(Payloads(*first), (std::vector<std::string>{"a", "b"}));
  ASSERT_NE(first->receipt_token(), 0u);
  auto second = Exchange(client_, ConfirmingPoll({"K"}, 0));
  ASSERT_TRUE(second);
  EXPECT_EQ(Payloads(*second), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(second->receipt_token(), first->receipt_token());

  // A receipt names only what its answer held, and only for the keys polled.
  Post("K", "c");
  auto elsewhere = Exchange(client_, ConfirmingPoll({"OTHER"}, second->receipt_token()));
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(*server().store().CountMessages(), 3);
  auto third = Exchange(client_, ConfirmingPoll({"K"}, second->receipt_token()));
  ASSERT_TRUE(third);
  EXPECT_EQ(Payloads(*third), (std::vector<std::string>{"c"}));
  EXPECT_EQ(*server().store().CountMessages(), 1);

  // A restart hands out again what was not confirmed.
  Restart(Opts());
  auto fourth = Exchange(client_, ConfirmingPoll({"K"}, 0));
  ASSERT_TRUE(fourth);
  EXPECT_EQ(Payloads(*fourth), (std::vector<std::string>{"c"}));
  auto last = Exchange(client_, ConfirmingPoll({"K"}, fourth->receipt_token()));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->chat_size(), 0);
  EXPECT_EQ(last->receipt_token(), 0u);
  EXPECT_EQ(*server().store().CountMessages(), 0);
}

// A client that sends no receipt (one built before receipts) is served as
// it expects: what a poll answers is gone from the server.
TEST_F(PolicyTest, ClientsWithoutReceiptsGetEachMessageOnce) {
  Start(Opts());
  client_ = ClientFor(url());
  Post("K", "a");
  Post("K", "b");
  auto first = Exchange(client_, Poll({"K"}));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(Payloads(*first), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first->receipt_token(), 0u);
  EXPECT_EQ(*server().store().CountMessages(), 0);
  auto second = Exchange(client_, Poll({"K"}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->chat_size(), 0);
}

TEST_F(PolicyTest, QuotasPerLookupKey) {
  struct Case {
    const char* name;
    uint64_t messages, bytes;
    size_t size;
    int accepted;
  };
  const Case cases[] = {
      {"message count", 3, 0, 10, 3},
      {"bytes", 0, 9000, 2000, 2},  // a message here is about 4 kB: payload and signature
  };
  for (const auto& c : cases) {
    TempDir dir;
    Options o = Opts();
    o.dataDir = dir.Sub("data");
    o.quotaMessages = c.messages;
    o.quotaBytes = c.bytes;
    Start(o);
    client_ = ClientFor(url());
    for (int i = 0; i < c.accepted; ++i) Post("FULL", std::string(c.size, 'x'));
    auto over = PostRaw(client::BuildToServerMessageFromUserMessage(client_, UserMessageFor("FULL", std::string(c.size, 'x'))));
    // The request itself was fine: the destination is full, for now.
    EXPECT_EQ(over.status, 507) << c.name;
    EXPECT_TRUE(over.body.starts_with("quota exceeded: ")) << c.name << ": " << over.body;
    EXPECT_EQ(over.Header("vesk-refusal"), "full") << c.name;
    EXPECT_EQ(over.Header("retry-after"), "60") << c.name;
    // Other keys are not affected.
    Post("EMPTY", std::string(c.size, 'y'));
    EXPECT_EQ(server().store().UsageOf("FULL")->messages, static_cast<uint64_t>(c.accepted)) << c.name;
    running_.reset();
  }
}

TEST_F(PolicyTest, LongPollSlotsPerKeyAndPerAddress) {
  struct Case {
    const char* name;
    size_t perKey, perAddress;
    std::vector<std::string> second;
    std::string refusal;
  };
  const Case cases[] = {
      {"same key", 1, 0, {"B", "A"}, "too many long polls for this lookup key\n"},
      {"same address", 0, 1, {"B"}, "too many long polls from this address\n"},
  };
  for (const auto& c : cases) {
    Options o = Opts();
    o.longPollsPerKey = c.perKey;
    o.longPollsPerAddress = c.perAddress;
    Start(o);
    client_ = ClientFor(url());
    auto held = std::async(std::launch::async, [&] { return Exchange(client_, Poll({"A"}, 60), 90); });
    AwaitHeldPolls(1);
    auto refused = PostRaw(Poll(c.second, 60));
    EXPECT_EQ(refused.status, 429) << c.name;
    EXPECT_EQ(refused.body, c.refusal) << c.name;
    EXPECT_EQ(refused.Header("vesk-refusal"), "rate-limited") << c.name;
    EXPECT_EQ(refused.Header("retry-after"), "60") << c.name;
    Post("A", "wake");
    auto got = held.get();
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->chat_size(), 1) << c.name;
    running_.reset();
  }
}

// Below the free space kept back, posts are refused (nothing acknowledged)
// while polls still drain what is stored.
TEST_F(PolicyTest, ANearlyFullDiskRefusesPostsAndStillServesPolls) {
  Start(Opts());
  client_ = ClientFor(url());
  Post("D", "stored before");
  Options full = Opts();
  full.minFreeDiskBytes = UINT64_MAX;
  Restart(full);
  auto refused = PostRaw(client::BuildToServerMessageFromUserMessage(client_, UserMessageFor("D", "no room")));
  EXPECT_EQ(refused.status, 507);
  EXPECT_EQ(refused.body, "server cannot store messages now: its disk is full\n");
  EXPECT_EQ(refused.Header("vesk-refusal"), "full");
  EXPECT_EQ(refused.Header("retry-after"), "60");
  auto got = Exchange(client_, ConfirmingPoll({"D"}, 0));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Payloads(*got), (std::vector<std::string>{"stored before"}));
  ASSERT_TRUE(Exchange(client_, ConfirmingPoll({"D"}, got->receipt_token())));
  EXPECT_EQ(*server().store().CountMessages(), 0);
}

TEST_F(PolicyTest, RequestsPerAddressAreBudgeted) {
  Options o = Opts();
  o.requestsPerMinute = 3;
  Start(o);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Raw("GET", url() + "/id").status, 200) << i;
  auto refused = Raw("GET", url() + "/id");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "too many requests from this address; try again later\n");
  EXPECT_EQ(refused.Header("vesk-refusal"), "rate-limited");
  // Three a minute: the next one is back within 20 s, not sooner than 1.
  int64_t wait = std::stoll(refused.Header("retry-after") == "(none)" ? "0" : refused.Header("retry-after"));
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 20);
  EXPECT_EQ(Raw("POST", url() + "/msg", "x").status, 429);
}

// What a poll's signature proves, judged as the server judges it: only the
// lookup key's own signature over this server's key and this time stamp,
// made within the window.
TEST_F(PolicyTest, LookupProofsAreJudged) {
  auto lookup = NewKeyPair();
  auto other = NewKeyPair();
  auto server = NewKeyPair();
  auto elsewhere = NewKeyPair();
  ASSERT_TRUE(lookup && other && server && elsewhere);
  const int64_t at = UnixNow();
  const std::string statement = "vesk lookup proof 1\n" + lookup->Public + "\n" + std::to_string(at) + "\n" +
                                server->Public + "\n";
  EXPECT_EQ(ToString(LookupProofStatement(lookup->Public, at, server->Public)), statement);
  EXPECT_EQ(ToString(LookupProofStatement("k", -5, "s")), "vesk lookup proof 1\nk\n-5\ns\n");

  auto good = SignLookupProof(*lookup, at, server->Public);
  auto byOther = SignLookupProof(KeyPair{lookup->Public, other->Private, {}}, at, server->Public);
  auto forElsewhere = SignLookupProof(*lookup, at, elsewhere->Public);
  ASSERT_TRUE(good && byOther && forElsewhere);
  struct Case {
    const char* name;
    std::string signature;
    int64_t stamped, now;
    LookupProof want;
  };
  const Case cases[] = {
      {"the owner's", *good, at, at, LookupProof::kValid},
      {"made a window ago", *good, at, at + 600, LookupProof::kValid},
      {"none", "", at, at, LookupProof::kMissing},
      {"not Base64", "%%%", at, at, LookupProof::kMalformed},
      {"no signature", Base64Encode(std::string("not a signature")), at, at, LookupProof::kMalformed},
      {"made more than a window ago", *good, at, at + 601, LookupProof::kStale},
      {"made more than a window ahead", *good, at, at - 601, LookupProof::kStale},
      {"for another time stamp", *good, at + 1, at, LookupProof::kWrong},
      {"for another server", *forElsewhere, at, at, LookupProof::kWrong},
      {"by another key", *byOther, at, at, LookupProof::kWrong},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckLookupProof(lookup->Public, c.stamped, c.signature, server->Public, c.now, 600), c.want)
        << c.name;
}

// Once its owner proves a poll, a lookup key is bound: a poll that does not
// prove it gets nothing for it, claims nothing, settles no receipt and holds
// no slot, even after a restart. Keys never proven are served to anyone.
TEST_F(PolicyTest, BoundLookupKeysServeOnlyProvenPolls) {
  Start(Opts());
  client_ = ClientFor(url());
  auto owner = NewKeyPair();
  auto unbound = NewKeyPair();
  ASSERT_TRUE(owner && unbound);
  auto proven = [&](const std::vector<std::string>& unsignedKeys = {}, int64_t timeout = 0) {
    auto req = Poll({owner->Public}, timeout, UnixNow());
    auto sig = SignLookupProof(*owner, req.pull_request(0).send_timestamp(), client_.PublicKey);
    if (!sig) throw std::runtime_error(sig.error().text());
    req.mutable_pull_request(0)->set_lookup_signature(*sig);
    for (const auto& k : unsignedKeys) req.add_pull_request()->set_lookup_key(k);
    for (auto& pr : *req.mutable_pull_request()) pr.set_send_timestamp(req.pull_request(0).send_timestamp());
    return req;
  };
  Post(owner->Public, "before");
  auto first = Exchange(client_, Poll({owner->Public}, 0, UnixNow()));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(Payloads(*first), (std::vector<std::string>{"before"})) << "a key never proven is served";
  ASSERT_TRUE(Exchange(client_, proven()));
  EXPECT_EQ(server().store().BoundAmong({*KeyIdentity(owner->Public), *KeyIdentity(unbound->Public)})->size(), 1u);

  Post(owner->Public, "a");
  Post(unbound->Public, "f");
  auto wrong = Poll({owner->Public}, 0, UnixNow());
  wrong.mutable_pull_request(0)->set_lookup_signature(*SignLookupProof(*unbound, UnixNow(), client_.PublicKey));
  auto withReceipt = ConfirmingPoll({owner->Public}, 1, UnixNow());
  for (const auto& [name, req] : {std::pair{"unsigned", Poll({owner->Public}, 0, UnixNow())},
                                  std::pair{"signed by another key", wrong}, std::pair{"with a receipt", withReceipt},
                                  std::pair{"held", Poll({owner->Public}, 30, UnixNow())}}) {
    auto got = PostRaw(req);
    EXPECT_EQ(got.status, 403) << name;
    EXPECT_TRUE(got.body.starts_with("poll refused: lookup key bound")) << name << ": " << got.body;
    EXPECT_EQ(server().activeLongPolls(), 0u) << name;
  }
  // Beside a key it does not prove, a poll collects only under the other.
  auto mixed = Exchange(client_, Poll({unbound->Public, owner->Public}, 0, UnixNow()));
  ASSERT_TRUE(mixed) << mixed.error().text();
  EXPECT_EQ(Payloads(*mixed), (std::vector<std::string>{"f"}));
  EXPECT_EQ(server().store().UsageOf(owner->Public)->messages, 1u);

  Restart(Opts());
  EXPECT_EQ(PostRaw(Poll({owner->Public}, 0, UnixNow())).status, 403) << "after a restart";
  auto mine = Exchange(client_, proven({unbound->Public}));
  ASSERT_TRUE(mine) << mine.error().text();
  EXPECT_EQ(Payloads(*mine), (std::vector<std::string>{"a"}));
}

// Two namings of one key could carry two verdicts: such a poll is refused
// whole, and neither naming can undo the other's proof.
TEST_F(PolicyTest, AKeyNamedTwiceIsRefusedWhole) {
  Start(Opts());
  client_ = ClientFor(url());
  auto owner = NewKeyPair();
  auto other = NewKeyPair();
  ASSERT_TRUE(owner && other);
  int64_t at = UnixNow();
  auto proof = [&](const KeyPair& by) { return *SignLookupProof(by, at, client_.PublicKey); };
  // The owner's own poll, stamped a second later each time (so no replay).
  auto ownersPoll = [&] {
    auto req = Poll({owner->Public}, 0, ++at);
    req.mutable_pull_request(0)->set_lookup_signature(proof(*owner));
    return req;
  };
  ASSERT_TRUE(Exchange(client_, ownersPoll()));
  // The second naming of the key comes with another proof or none.
  for (bool signedByOther : {true, false}) {
    const std::string name = signedByOther ? "a wrong proof" : "no proof";
    Post(owner->Public, name);
    auto req = Poll({owner->Public, owner->Public}, 0, ++at);
    req.mutable_pull_request(0)->set_lookup_signature(proof(*owner));
    req.mutable_pull_request(1)->set_lookup_signature(signedByOther ? proof(*other) : std::string());
    auto got = PostRaw(req);
    EXPECT_EQ(got.status, 400) << name << ": " << got.body;
    EXPECT_EQ(got.body, "bad request: the poll names a lookup key twice\n") << name;
    EXPECT_EQ(server().store().UsageOf(owner->Public)->messages, 1u) << name << ": nothing taken";
    auto mine = Exchange(client_, ownersPoll());
    ASSERT_TRUE(mine) << name << ": " << mine.error().text();
    EXPECT_EQ(Payloads(*mine), (std::vector<std::string>{name})) << name;
  }
}

}  // namespace
}  // namespace vesk::server::testing
