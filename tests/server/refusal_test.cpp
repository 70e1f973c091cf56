// What a client can rely on in the server's answers: each one dated by the
// server's clock, each refusal naming its kind (and when to try again),
// requests dated beyond the freshness window refused in either direction,
// and fetches and asks that change nothing answered however often repeated.
#include <gtest/gtest.h>

#include <functional>

#include "server/fixture.h"

namespace vesk::server::testing {
namespace {

// Calls ClockRefusal directly, with no server running. The window includes its edges: dated 1600
// against now 1000 is 600 s off and passes, while 1601 is 601 s off and is refused.
TEST(ClockRefusalTest, NamesTheDifferenceAndTheWindow) {
  struct Case {
    const char* name;
    int64_t dated, now, window;
    const char* text;  // nullptr: inside the window
  };
  const Case cases[] = {
      {"same second", 1000, 1000, 600, nullptr},
      {"a window ahead", 1600, 1000, 600, nullptr},
      {"a window behind", 400, 1000, 600, nullptr},
      {"far ahead", 11812, 1000, 600, "clock: request dated 10812 s ahead of the server's clock (window 600 s)"},
      {"a second past, ahead", 1601, 1000, 600, "clock: request dated 601 s ahead of the server's clock (window 600 s)"},
      {"a second past, behind", 399, 1000, 600, "clock: request dated 601 s behind the server's clock (window 600 s)"},
      {"never set", 0, 1000, 30, "clock: request dated 1000 s behind the server's clock (window 30 s)"},
  };
  for (const auto& c : cases) {
    auto r = ClockRefusal(c.dated, c.now, c.window);
    // A null text stands for no refusal, and the continue keeps the checks below from reading an
    // empty result. The streamed r->text is evaluated only if the expectation fails, which is when
    // r does hold a refusal.
    if (!c.text) {
      EXPECT_FALSE(r) << c.name << ": " << r->text;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 403) << c.name;
    EXPECT_EQ(r->kind, RefusalKind::kClock) << c.name;
    // The text carries no line break here; the body sent over HTTP ends with one, as the suffix in
    // RequestsSignedBeyondTheWindowAreRefusedEitherWay shows.
    EXPECT_EQ(r->text, c.text) << c.name;
  }
}

TEST(HttpDateTest, IsAnImfFixdate) {
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // 1797384612 is 20803 whole days and 5412 s, which gives 01:30:12. The two-digit hour checks the
  // zero padding, and 20803 days after a Thursday is a Wednesday.
  EXPECT_EQ(HttpDate(1797384612), "Wed, 16 Dec 2026 01:30:12 GMT");
}

// Runs one server per test and builds requests for it. Building, sealing and sending are separate
// steps, so a test can keep the bytes from Sealed and send them twice through PostSealed, whereas
// PostRaw seals anew at each call. Start must come before any of these, because it fills the
// client record they seal with.
class RefusalTest : public ::testing::Test {
 protected:
  // The clock function points back at clock_, so a later change to clock_.now reaches a server
  // that is already running.
  Options Opts() {
    Options o;
    o.dataDir = dir_.Sub("data");
    o.clock = clock_.Fn();
    return o;
  }
  void Start(Options o) {
    // The server must be up before the next line, since ClientFor fetches the server's public key
    // from /id.
    running_ = std::make_unique<RunningServer>(std::move(o));
    client_ = ClientFor(url());
  }
  const std::string& url() const { return running_->url(); }
  std::string Sealed(const vesklib::ToServerMessage& req) {
    auto sealed = client::ProcessOutboundMessage(client_, req);
    // Throws because the ASSERT macros work only in functions returning void; gtest reports the
    // exception as a failure of the test.
    if (!sealed) throw std::runtime_error(sealed.error().text());
    return ToString(*sealed);
  }
  RawAnswer PostSealed(const std::string& body) { return Raw("POST", url() + "/msg", body); }
  RawAnswer PostRaw(const vesklib::ToServerMessage& req) { return PostSealed(Sealed(req)); }
  vesklib::FromServerMessage Open(const RawAnswer& a) {
    auto m = client::ProcessInboundServerResponse(client_, ToBytes(a.body));
    if (!m) throw std::runtime_error(m.error().text());
    return *m;
  }
  // Only builds the request; nothing is sent until it is passed to PostRaw or sealed and posted.
  vesklib::ToServerMessage PostTo(const std::string& destination, const std::string& payload) {
    return client::BuildToServerMessageFromUserMessage(client_, UserMessageFor(destination, payload));
  }
  // Each call gives the request a uuid of its own, separate from the invitation's uuid, which fill
  // sets where a step needs it. Two calls therefore make two distinct requests even when their
  // contents match.
  vesklib::ToServerMessage Step(int32_t step, const std::function<void(vesklib::Invitation&)>& fill) {
    vesklib::ToServerMessage r;
    r.set_uuid(NewUuid());
    r.mutable_invitation()->set_step(step);
    fill(*r.mutable_invitation());
    return r;
  }
  // Posts an invitation (step 1) for uuid; returns its short code.
  std::string Invite(const std::string& uuid) {
    // The temporary key is derived from uuid, so a test can rebuild the expected payload with
    // CompactInvitation and compare it with what a fetch returns.
    auto posted = Exchange(client_, Step(1, [&](auto& i) {
                             i.set_payload(CompactInvitation(uuid, "TEMP-" + uuid));
                             i.set_timeout(3600);
                             i.set_shortcode_len(6);
                           }));
    if (!posted) throw std::runtime_error(posted.error().text());
    return posted->invitation().shortcode();
  }
  vesklib::ToServerMessage Fetch(const std::string& code) {
    return Step(2, [&](auto& i) { i.set_shortcode(code); });
  }
  vesklib::ToServerMessage AnswerTo(const std::string& uuid, const std::string& payload) {
    return Step(3, [&](auto& i) {
      i.set_uuid(uuid);
      i.set_from("INVITEE");
      i.set_payload(payload);
    });
  }

  // Members are destroyed in reverse order, so running_ stops and joins its thread before the
  // clock it reads and the folder it stores in go away. Keep running_ declared after both.
  TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<RunningServer> running_;
  client::Server client_;
};

// The rows share one server and run in table order, so moving one can change another's result. The
// first post uses up Q's quota of one message, and the first fetch uses up the one fetch allowed
// per minute.
TEST_F(RefusalTest, EveryAnswerIsDatedAndEveryRefusalNamesItsKind) {
  Options o = Opts();
  o.maxBodyBytes = 64 * 1024;
  o.quotaMessages = 1;
  o.invitationFetchesPerMinute = 1;
  Start(o);
  // Sealed once and not yet sent, so that "post" and "post again" carry the same bytes.
  const std::string post = Sealed(PostTo("Q", "fills the quota"));
  const std::string uuid = NewUuid();
  const std::string code = Invite(uuid);
  // Puts an answer in place, so that the different payload in "another answer" meets one already
  // kept and gets 409.
  ASSERT_TRUE(Exchange(client_, AnswerTo(uuid, "first")));

  struct Case {
    const char* name;
    // A function rather than a ready answer, so each request goes out when the loop reaches its
    // row and not while the table is built.
    std::function<RawAnswer()> send;
    long status;
    std::string kind, retryAfter;  // "(none)": no such header
  };
  const std::string none = "(none)";
  const Case cases[] = {
      {"identity", [&] { return Raw("GET", url() + "/id"); }, 200, none, none},
      {"post", [&] { return PostSealed(post); }, 200, none, none},
      {"post again", [&] { return PostSealed(post); }, 409, "replayed", none},
      {"over the quota", [&] { return PostRaw(PostTo("Q", "no room")); }, 507, "full", "60"},
      {"poll from the past", [&] { return PostRaw(Poll({"Q"}, 0, kFakeEpoch - 601)); }, 403, "clock", none},
      {"another answer", [&] { return PostRaw(AnswerTo(uuid, "second")); }, 409, "refused", none},
      {"fetch", [&] { return PostRaw(Fetch(code)); }, 200, none, none},
      // One fetch a minute: the budget is back in a minute.
      {"fetch over budget", [&] { return PostRaw(Fetch(code)); }, 429, "rate-limited", "60"},
      {"body over the limit", [&] { return Raw("POST", url() + "/msg", std::string(65 * 1024, 'x')); }, 413,
       "too-large", none},
      {"not a sealed message", [&] { return Raw("POST", url() + "/msg", "\xff garbage"); }, 400, "refused", none},
      {"unknown path", [&] { return Raw("GET", url() + "/nowhere"); }, 404, "refused", none},
  };
  // Raw joins repeated headers with " | ", so the exact comparisons below also fail if a header is
  // sent twice.
  for (const auto& c : cases) {
    auto got = c.send();
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    // The server's clock (the test's), once.
    EXPECT_EQ(got.Header("date"), HttpDate(clock_.now.load())) << c.name;
    EXPECT_EQ(got.Header("vesk-refusal"), c.kind) << c.name;
    EXPECT_EQ(got.Header("retry-after"), c.retryAfter) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(got.Header("content-type"), "text/plain") << c.name;
      // The first line break found must be the last character, which means a refusal is exactly
      // one line.
      EXPECT_TRUE(got.body.ends_with("\n") && got.body.find('\n') == got.body.size() - 1) << c.name << ": " << got.body;
    }
  }
}

// The signature's date against the server's clock, whatever the request: the
// wall clock signs, the server's clock is set off it.
TEST_F(RefusalTest, RequestsSignedBeyondTheWindowAreRefusedEitherWay) {
  Start(Opts());
  struct Case {
    const char* name;
    int64_t serverAhead;
    long status;
    const char* says;  // where the request lies from the server's clock
  };
  const Case cases[] = {
      {"server far ahead", 700, 403, "behind"},
      {"server far behind", -700, 403, "ahead of"},
      {"server ahead within the window", 500, 200, nullptr},
      {"server behind within the window", -500, 200, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Moves the clock under the running server, starting from the wall clock each time so that
    // time spent on earlier rows does not add up. A server 700 s ahead sees a request signed now
    // as 700 s behind.
    clock_.now = UnixNow() + c.serverAhead;
    auto got = PostRaw(PostTo("C", "message " + std::to_string(n++)));
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    if (!c.says) continue;
    EXPECT_EQ(got.Header("vesk-refusal"), "clock") << c.name;
    const std::string prefix = "clock: request dated ";
    const std::string suffix = std::string(" s ") + c.says + " the server's clock (window 600 s)\n";
    ASSERT_TRUE(got.body.starts_with(prefix) && got.body.ends_with(suffix)) << c.name << ": " << got.body;
    // stoll stops at the space after the digits, so "700 s behind" yields 700. The tolerance of 5
    // allows for seconds passing between setting the clock and signing.
    int64_t off = std::stoll(got.body.substr(prefix.size()));
    EXPECT_NEAR(off, 700, 5) << c.name;
  }
  clock_.now = UnixNow();
  // Two of the four posts fell within the window; the refused ones left nothing in the store.
  EXPECT_EQ(*running_->server().store().CountMessages(), 2);
}

// A fetch, an ask or an invitation's answer whose reply was lost may be sent
// again as it was, and gets the reply it would have had.
TEST_F(RefusalTest, FetchesAsksAndAnswersRepeatedByteForByteAreAnswered) {
  Start(Opts());
  const std::string uuid = NewUuid();
  const std::string code = Invite(uuid);
  // The fetch and the ask are each sealed once and resent as the same bytes below, unlike a
  // repeated message post, which gets 409.
  const std::string fetch = Sealed(Fetch(code));
  const std::string ask = Sealed(Step(4, [&](auto& i) { i.set_uuid(uuid); }));
  for (int i = 0; i < 2; ++i) {
    auto got = PostSealed(fetch);
    ASSERT_EQ(got.status, 200) << i << ": " << got.body;
    EXPECT_EQ(Open(got).invitation().payload(), CompactInvitation(uuid, "TEMP-" + uuid)) << i;
    auto asked = PostSealed(ask);
    ASSERT_EQ(asked.status, 200) << i << ": " << asked.body;
    // Asking before there is an answer succeeds with an empty reply; it is not an error.
    EXPECT_FALSE(Open(asked).has_invitation()) << i;
  }
  const std::string answer = Sealed(AnswerTo(uuid, "the answer"));
  auto first = PostSealed(answer);
  ASSERT_EQ(first.status, 200) << first.body;
  const int64_t expiry = Open(first).invitation().expiry();
  // With the clock 5 s on, an expiry worked out afresh for the repeat would differ from the first,
  // so equality shows that the kept one is returned.
  clock_.now += 5;
  auto again = PostSealed(answer);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Open(again).invitation().expiry(), expiry) << "the kept answer's expiry";
  // The same sealed ask that found nothing above now returns the answer, so a repeat is answered
  // from the present state and not with a copy of the earlier reply.
  for (int i = 0; i < 2; ++i) {
    auto asked = PostSealed(ask);
    ASSERT_EQ(asked.status, 200) << i;
    EXPECT_EQ(Open(asked).invitation().payload(), "the answer") << i;
    // Answered: the same fetch now finds nothing.
    auto got = PostSealed(fetch);
    ASSERT_EQ(got.status, 200) << i;
    EXPECT_FALSE(Open(got).has_invitation()) << i;
  }
}

}  // namespace
}  // namespace vesk::server::testing
