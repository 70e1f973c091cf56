// The message server over real HTTP: identity document, store and collect,
// long polls, the invitation exchange, expiry, durability and refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "server/fixture.h"

namespace vesk::server::testing {
namespace {

using namespace std::chrono_literals;

class ServerTest : public ::testing::Test {
 protected:
  Options Opts() {
    Options o;
    o.dataDir = dir_.Sub("data");
    o.name = "test server";
    o.description = "for tests";
    o.clock = clock_.Fn();
    return o;
  }
  void Start(Options o) { running_ = std::make_unique<RunningServer>(std::move(o)); }
  void Start() { Start(Opts()); }
  void Restart() {
    running_.reset();
    Start();
  }
  const std::string& url() const { return running_->url(); }
  MessageServer& server() { return running_->server(); }

  // Waits (bounded) until the server holds n long polls.
  void AwaitHeldPolls(size_t n) {
    for (int i = 0; i < 3000 && server().activeLongPolls() != n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server().activeLongPolls(), n);
  }

  TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<RunningServer> running_;
};

TEST_F(ServerTest, IdAnnouncesKeyNameAndDescription) {
  Start();
  auto id = HttpGetId(url());
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ((*id)["publicKey"], server().PublicKey());
  EXPECT_FALSE((*id)["publicKey"].empty());
  EXPECT_EQ((*id)["name"], "test server");
  EXPECT_EQ((*id)["description"], "for tests");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Sub("data/server_key.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(dir_.Sub("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
}

TEST_F(ServerTest, StoresAndHandsOutOnce) {
  Start();
  auto sender = ClientFor(url());
  auto receiver = ClientFor(url());

  vesklib::ToServerMessage post;
  post.set_uuid("req-1");
  *post.add_messages() = UserMessageFor("L1", "one");
  auto ack = Exchange(sender, post);
  ASSERT_TRUE(ack) << ack.error().text();
  EXPECT_EQ(ack->uuid_ack(), "req-1");
  EXPECT_EQ(ack->chat_size(), 0);

  auto req2 = client::BuildToServerMessageFromUserMessage(sender, UserMessageFor("L2", "two"));
  auto ack2 = Exchange(sender, req2);
  ASSERT_TRUE(ack2);
  EXPECT_EQ(ack2->uuid_ack(), req2.uuid());
  ASSERT_TRUE(Exchange(sender, client::BuildToServerMessageFromUserMessage(sender, UserMessageFor("L1", "three"))));

  // A poll for one key sees only that key's messages, oldest first.
  auto got = Exchange(receiver, Poll({"L1"}));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->chat_size(), 2);
  EXPECT_EQ(got->chat(0).payload(), "one");
  EXPECT_EQ(got->chat(0).signature(), "sig-one");
  EXPECT_EQ(got->chat(0).destination(), "L1");
  EXPECT_EQ(got->chat(1).payload(), "three");
  EXPECT_FALSE(got->has_invitation());

  auto again = Exchange(receiver, Poll({"L1"}));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->chat_size(), 0);

  // A key named twice is refused (its namings could be judged apart), and
  // takes nothing; several keys in one poll, one with nothing waiting.
  auto twice = client::ProcessOutboundMessage(receiver, Poll({"L2", "L2", "nothing"}));
  ASSERT_TRUE(twice);
  auto refused = Raw("POST", url() + "/msg", ToString(*twice));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "bad request: the poll names a lookup key twice\n");
  auto both = Exchange(receiver, Poll({"L2", "nothing"}));
  ASSERT_TRUE(both);
  ASSERT_EQ(both->chat_size(), 1);
  EXPECT_EQ(both->chat(0).payload(), "two");
}

TEST_F(ServerTest, LongPollIsWokenByAPost) {
  Start();
  auto sender = ClientFor(url());
  auto receiver = ClientFor(url());
  auto held = std::async(std::launch::async, [&] { return Exchange(receiver, Poll({"other", "LP"}, 60), 90); });
  AwaitHeldPolls(1);
  // A message for some other key does not end the poll.
  ASSERT_TRUE(Exchange(sender, client::BuildToServerMessageFromUserMessage(sender, UserMessageFor("X", "x"))));
  ASSERT_TRUE(Exchange(sender, client::BuildToServerMessageFromUserMessage(sender, UserMessageFor("LP", "hi"))));
  auto got = held.get();
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->chat_size(), 1);
  EXPECT_EQ(got->chat(0).payload(), "hi");
  EXPECT_EQ(server().activeLongPolls(), 0u);
}

TEST_F(ServerTest, LongPollEndsEmptyAtItsTimeout) {
  Start();
  auto receiver = ClientFor(url());
  // The server's empty answer ends it, not the client's own time-out, which
  // leaves room for a loaded machine.
  auto got = Exchange(receiver, Poll({"quiet"}, 2), 30);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->chat_size(), 0);
}

TEST_F(ServerTest, AHeldPollOutlivesTheConnectionDeadlines) {
  // The deadlines are for receiving a request and for silent connections;
  // a poll the server holds is neither, however short they are.
  Options o = Opts();
  o.requestTimeoutSeconds = 1;
  o.idleTimeoutSeconds = 1;
  Start(o);
  auto receiver = ClientFor(url());
  auto got = Exchange(receiver, Poll({"quiet"}, 4), 30);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->chat_size(), 0);
  // And the next request has its full deadline again.
  auto again = Exchange(receiver, Poll({"quiet"}, 2), 30);
  ASSERT_TRUE(again) << again.error().text();
}

TEST_F(ServerTest, AHeldPollWhoseClientHungUpEndsAndTakesNothing) {
  Start();
  auto c = ClientFor(url());
  // The client gives up after a second on a poll the server would hold for a minute.
  auto sealed = client::ProcessOutboundMessage(c, Poll({"H"}, 60));
  ASSERT_TRUE(sealed);
  auto gaveUp = std::async(std::launch::async, [&] { return HttpPostMessage(url(), *sealed, 1); });
  AwaitHeldPolls(1);
  EXPECT_FALSE(gaveUp.get());
  // Its slot is freed long before the hold would end.
  AwaitHeldPolls(0);
  // And what comes next goes to the next poll, not to the connection that is gone.
  ASSERT_TRUE(Exchange(c, client::BuildToServerMessageFromUserMessage(c, UserMessageFor("H", "after"))));
  auto got = Exchange(c, Poll({"H"}));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->chat_size(), 1);
  EXPECT_EQ(got->chat(0).payload(), "after");
}

TEST_F(ServerTest, LongPollWithSomethingWaitingAnswersAtOnce) {
  Start();
  auto c = ClientFor(url());
  ASSERT_TRUE(Exchange(c, client::BuildToServerMessageFromUserMessage(c, UserMessageFor("W", "w"))));
  auto got = Exchange(c, Poll({"W"}, 3600), 3600);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->chat_size(), 1);
}

TEST_F(ServerTest, LongPollsBeyondTheCapAreRefused) {
  Options o = Opts();
  o.maxLongPolls = 1;
  Start(o);
  auto c = ClientFor(url());
  auto held = std::async(std::launch::async, [&] { return Exchange(c, Poll({"A"}, 60), 90); });
  AwaitHeldPolls(1);
  auto sealed = client::ProcessOutboundMessage(c, Poll({"B"}, 60));
  ASSERT_TRUE(sealed);
  auto body = HttpPostMessage(url(), *sealed, 30);
  ASSERT_TRUE(body);
  EXPECT_EQ(ToString(*body), "too many long polls\n");
  // An ordinary poll still goes through while the slot is taken.
  EXPECT_TRUE(Exchange(c, Poll({"B"})));
  ASSERT_TRUE(Exchange(c, client::BuildToServerMessageFromUserMessage(c, UserMessageFor("A", "a"))));
  ASSERT_TRUE(held.get());
}

TEST_F(ServerTest, StopEndsHeldPolls) {
  Start();
  auto c = ClientFor(url());
  auto held = std::async(std::launch::async, [&] { return Exchange(c, Poll({"S"}, 600), 900); });
  AwaitHeldPolls(1);
  running_.reset();
  auto got = held.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->chat_size(), 0);
}

TEST_F(ServerTest, InvitationExchange) {
  Start();
  auto initiator = ClientFor(url());
  auto invitee = ClientFor(url());
  const std::string uuid = NewUuid();
  const std::string tempKey = "TEMP-KEY";
  const std::string compact = CompactInvitation(uuid, tempKey);

  // Step 1: the payload is kept under a short code.
  vesklib::ToServerMessage post;
  post.set_type("1");
  auto* inv = post.mutable_invitation();
  inv->set_step(1);
  inv->set_payload(compact);
  inv->set_timeout(86400);
  inv->set_shortcode_len(4);
  auto posted = Exchange(initiator, post);
  ASSERT_TRUE(posted) << posted.error().text();
  const std::string code = posted->invitation().shortcode();
  ASSERT_EQ(code.size(), 4u);
  for (char ch : code) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << code;

  // Step 2: fetched by code and password; anything else finds nothing.
  auto fetch = [&](const std::string& c, const std::string& pw) {
    vesklib::ToServerMessage req;
    req.set_uuid(NewUuid());  // each a request of its own, not a replay
    req.mutable_invitation()->set_step(2);
    req.mutable_invitation()->set_shortcode(c);
    req.mutable_invitation()->set_password(pw);
    return Exchange(invitee, req);
  };
  auto fetched = fetch(code, "");
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(fetched->invitation().payload(), compact);
  for (auto [c, pw] : {std::pair<std::string, std::string>{code, "wrong"}, {code + "x", ""}, {"zzzz", ""}}) {
    auto miss = fetch(c, pw);
    ASSERT_TRUE(miss);
    EXPECT_FALSE(miss->has_invitation()) << c << "/" << pw;
  }
  // Until it is answered the code stays good (a fetch whose answer was lost
  // can be made again).
  auto again = fetch(code, "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->invitation().payload(), compact);

  // The initiator is already polling with the temporary key when the answer comes.
  auto held = std::async(std::launch::async, [&] { return Exchange(initiator, Poll({"MY-LOOKUP", tempKey}, 60), 90); });
  AwaitHeldPolls(1);

  // Step 3: the invitee's answer is kept and an expiry returned.
  vesklib::ToServerMessage answer;
  answer.mutable_invitation()->set_step(3);
  answer.mutable_invitation()->set_uuid(uuid);
  answer.mutable_invitation()->set_from("INVITEE-ID-KEY");
  answer.mutable_invitation()->set_payload("sealed step 2");
  auto kept = Exchange(invitee, answer);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_GT(kept->invitation().expiry(), clock_.now.load());
  // The first answer stays: another one for the same invitation is refused,
  // the same one sent again (a retry) is not.
  vesklib::ToServerMessage intruder = answer;
  intruder.mutable_invitation()->set_from("INTRUDER-ID-KEY");
  auto sealedIntruder = client::ProcessOutboundMessage(invitee, intruder);
  ASSERT_TRUE(sealedIntruder);
  auto refused = Raw("POST", url() + "/msg", ToString(*sealedIntruder));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "invitation already answered\n");
  answer.set_uuid(NewUuid());  // a new request (the very same one would be a replay)
  ASSERT_TRUE(Exchange(invitee, answer));
  // Answered: the code finds nothing any more.
  auto closed = fetch(code, "");
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->has_invitation());

  auto polled = held.get();
  ASSERT_TRUE(polled) << polled.error().text();
  ASSERT_TRUE(polled->has_invitation());
  EXPECT_EQ(polled->invitation().step(), 3);
  EXPECT_EQ(polled->invitation().uuid(), uuid);
  EXPECT_EQ(polled->invitation().from(), "INVITEE-ID-KEY");
  EXPECT_EQ(polled->invitation().payload(), "sealed step 2");
  EXPECT_EQ(polled->chat_size(), 0);

  // Handed out once to polls; still there for step 4.
  auto next = Exchange(initiator, Poll({tempKey}));
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->has_invitation());
  vesklib::ToServerMessage ask;
  ask.mutable_invitation()->set_step(4);
  ask.mutable_invitation()->set_uuid(uuid);
  auto asked = Exchange(initiator, ask);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->invitation().uuid(), uuid);
  EXPECT_EQ(asked->invitation().from(), "INVITEE-ID-KEY");
  EXPECT_EQ(asked->invitation().payload(), "sealed step 2");
  ask.mutable_invitation()->set_uuid("unknown");
  auto none = Exchange(initiator, ask);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_invitation());
}

TEST_F(ServerTest, InvitationsAndAnswersExpire) {
  // The clock moves a day here; requests are signed by the wall clock.
  Options o = Opts();
  o.freshnessSeconds = 2 * kAnswerKeepSeconds;
  Start(o);
  auto c = ClientFor(url());
  const std::string uuid = NewUuid();
  // Two alike: one fetched on its last second, one a second later.
  std::string codes[2];
  for (auto& code : codes) {
    vesklib::ToServerMessage post;
    post.set_uuid(NewUuid());
    post.mutable_invitation()->set_step(1);
    post.mutable_invitation()->set_payload(CompactInvitation(uuid, "T"));
    post.mutable_invitation()->set_timeout(100);
    post.mutable_invitation()->set_shortcode_len(6);
    auto posted = Exchange(c, post);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->invitation().expiry(), clock_.now.load() + 100);
    code = posted->invitation().shortcode();
  }
  auto fetch = [](const std::string& code) {
    vesklib::ToServerMessage f;
    f.mutable_invitation()->set_step(2);
    f.mutable_invitation()->set_shortcode(code);
    return f;
  };
  clock_.now += 100;
  ASSERT_TRUE(Exchange(c, fetch(codes[0]))->has_invitation());
  clock_.now += 1;
  EXPECT_FALSE(Exchange(c, fetch(codes[1]))->has_invitation());

  vesklib::ToServerMessage answer;
  answer.mutable_invitation()->set_step(3);
  answer.mutable_invitation()->set_uuid(uuid);
  answer.mutable_invitation()->set_payload("p");
  auto kept = Exchange(c, answer);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->invitation().expiry(), clock_.now.load() + kAnswerKeepSeconds);
  clock_.now += kAnswerKeepSeconds + 1;
  vesklib::ToServerMessage ask;
  ask.mutable_invitation()->set_step(4);
  ask.mutable_invitation()->set_uuid(uuid);
  EXPECT_FALSE(Exchange(c, ask)->has_invitation());
  ASSERT_TRUE(server().store().Purge(clock_.now.load()));
}

TEST_F(ServerTest, NothingAcknowledgedIsLostOnRestart) {
  Start();
  const std::string key = server().PublicKey();
  auto c = ClientFor(url());
  ASSERT_TRUE(Exchange(c, client::BuildToServerMessageFromUserMessage(c, UserMessageFor("D", "kept"))));
  const std::string uuid = NewUuid();
  vesklib::ToServerMessage post;
  post.mutable_invitation()->set_step(1);
  post.mutable_invitation()->set_payload(CompactInvitation(uuid, "T"));
  post.mutable_invitation()->set_timeout(1000);
  post.mutable_invitation()->set_shortcode_len(4);
  auto posted = Exchange(c, post);
  ASSERT_TRUE(posted);

  Restart();
  EXPECT_EQ(server().PublicKey(), key);
  c.Url = url();  // a new port
  auto got = Exchange(c, Poll({"D"}));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->chat_size(), 1);
  EXPECT_EQ(got->chat(0).payload(), "kept");
  vesklib::ToServerMessage fetch;
  fetch.mutable_invitation()->set_step(2);
  fetch.mutable_invitation()->set_shortcode(posted->invitation().shortcode());
  EXPECT_TRUE(Exchange(c, fetch)->has_invitation());
}

// Requests that open fine but ask for something impossible, and envelopes
// that do not open: each gets 400 and a text, and the server carries on.
TEST_F(ServerTest, RefusesBadRequestsWithATextAndCarriesOn) {
  Start();
  auto c = ClientFor(url());
  auto stranger = NewKeyPair();
  ASSERT_TRUE(stranger);

  auto sealedWith = [&](const std::string& to, const std::string& signer, const std::string& from,
                        const std::string& plain) {
    auto enc = AsymEncryptAndSign(to, signer, ToBytes(plain));
    vesklib::PackedServerMessage env;
    env.set_from(from);
    env.set_payload(std::string(enc->Data.begin(), enc->Data.end()));
    env.set_signature(std::string(enc->Signature.begin(), enc->Signature.end()));
    return *Encode(env);
  };
  std::string poll;
  Poll({"k"}).SerializeToString(&poll);
  const std::string serverKey = server().PublicKey();

  struct Case {
    std::string name;
    Bytes body;
  };
  std::vector<Case> envelopes = {
      {"empty body", {}},
      {"garbage", ToBytes("\xff\xff\xff garbage")},
      {"no from", sealedWith(serverKey, c.UserKp->Private, "", poll)},
      {"sealed to another key", sealedWith(stranger->Public, c.UserKp->Private, c.UserKp->Public, poll)},
      {"signed by another key", sealedWith(serverKey, stranger->Private, c.UserKp->Public, poll)},
      {"from is not a key", sealedWith(serverKey, c.UserKp->Private, "not a key", poll)},
      {"not a request", sealedWith(serverKey, c.UserKp->Private, c.UserKp->Public, "\xff\xff\xff")},
      {"signature not OpenPGP", [&] {
         vesklib::PackedServerMessage parsed;
         Decode(sealedWith(serverKey, c.UserKp->Private, c.UserKp->Public, poll), parsed);
         parsed.set_signature("not a signature");
         return *Encode(parsed);
       }()},
  };
  auto inv = [](auto fill) {
    vesklib::ToServerMessage r;
    fill(*r.mutable_invitation());
    return r;
  };
  vesklib::ToServerMessage noDestination;
  noDestination.add_messages()->set_payload("p");
  std::vector<std::pair<std::string, vesklib::ToServerMessage>> requests = {
      {"message without destination", noDestination},
      {"step 0", inv([](auto& i) { i.set_step(0); })},
      {"step 5", inv([](auto& i) { i.set_step(5); })},
      {"step 1, payload not gzip", inv([](auto& i) { i.set_step(1); i.set_payload("x"); i.set_timeout(10); i.set_shortcode_len(4); })},
      {"step 1, shortcode_len 0", inv([](auto& i) { i.set_step(1); i.set_payload(CompactInvitation("u", "t")); i.set_timeout(10); })},
      {"step 1, shortcode_len 65", inv([](auto& i) { i.set_step(1); i.set_payload(CompactInvitation("u", "t")); i.set_timeout(10); i.set_shortcode_len(65); })},
      {"step 1, no timeout", inv([](auto& i) { i.set_step(1); i.set_payload(CompactInvitation("u", "t")); i.set_shortcode_len(4); })},
      {"step 1, payload without key", inv([](auto& i) { i.set_step(1); i.set_payload(CompactInvitation("u", "")); i.set_timeout(10); i.set_shortcode_len(4); })},
      {"step 2, no code", inv([](auto& i) { i.set_step(2); })},
      {"step 3, no uuid", inv([](auto& i) { i.set_step(3); i.set_payload("p"); })},
      {"step 4, no uuid", inv([](auto& i) { i.set_step(4); })},
  };
  for (auto& [name, req] : requests) {
    auto sealed = client::ProcessOutboundMessage(c, req);
    ASSERT_TRUE(sealed) << name;
    envelopes.push_back({name, *sealed});
  }

  for (const auto& tc : envelopes) {
    auto res = Raw("POST", url() + "/msg", std::string(tc.body.begin(), tc.body.end()));
    EXPECT_EQ(res.status, 400) << tc.name;
    EXPECT_TRUE(res.body.starts_with("bad request: ")) << tc.name << ": " << res.body;
    EXPECT_EQ(res.Header("vesk-refusal"), "refused") << tc.name;
  }
  // A message without destination stored nothing, even beside a good one.
  EXPECT_EQ(*server().store().CountMessages(), 0);
  EXPECT_TRUE(Exchange(c, Poll({"k"})));
}

TEST_F(ServerTest, HttpLimitsAndUnknownPaths) {
  Options o = Opts();
  o.maxBodyBytes = 4096;
  Start(o);
  struct Case {
    std::string method, path, body;
    long status;
    std::string text, kind;
  };
  const Case cases[] = {
      {"POST", "/msg", std::string(8192, 'x'), 413, "request too large\n", "too-large"},
      {"GET", "/nowhere", "", 404, "not found\n", "refused"},
      {"GET", "/msg", "", 405, "method not allowed\n", "refused"},
      {"POST", "/id", "x", 405, "method not allowed\n", "refused"},
      {"POST", "/msg", "", 400, "bad request: envelope has no sender key\n", "refused"},
  };
  for (const auto& c : cases) {
    auto got = Raw(c.method, url() + c.path, c.body);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(got.body, c.text) << c.method << " " << c.path;
    EXPECT_EQ(got.Header("vesk-refusal"), c.kind) << c.method << " " << c.path;
    EXPECT_EQ(got.Header("content-type"), "text/plain") << c.method << " " << c.path;
  }
}

TEST_F(ServerTest, AnswersAreLimitedInSizeAndTheRestWaits) {
  Options o = Opts();
  o.maxAnswerBytes = 64 * 1024;
  Start(o);
  auto c = ClientFor(url());
  const std::string chunk(20 * 1024, 'm');
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(Exchange(c, client::BuildToServerMessageFromUserMessage(c, UserMessageFor("BIG", chunk + char('0' + i)))));
  int total = 0, polls = 0;
  while (total < 5 && polls < 10) {
    auto got = Exchange(c, Poll({"BIG"}));
    ASSERT_TRUE(got);
    ASSERT_LE(got->chat_size(), 3);
    for (const auto& m : got->chat()) EXPECT_EQ(m.payload().back(), char('0' + total++));
    ++polls;
  }
  EXPECT_EQ(total, 5);
  EXPECT_GE(polls, 2);
}

}  // namespace
}  // namespace vesk::server::testing
