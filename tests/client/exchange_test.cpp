// The one road to a message server, against a local vesk-server and against
// a small stub that answers every post the same way, for what a real server
// does not send: what an answer taken carries, which refusal each failure
// is, and whether a later run may mend it.
#include "lib/client/exchange.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <rnp/rnp.h>

#include "client/serverprocess.h"
#include "lib/asymcrypt.h"
#include "lib/client/servermessage.h"
#include "lib/client/serverkey.h"
#include "lib/keypair.h"
#include "lib/pgp/keygen.h"
#include "lib/pgp_test_util.h"
#include "lib/schema.h"
#include "lib/util/random.h"
#include "lib/util/time.h"

namespace vesk::client {
namespace {

using client::testing::DeadUrl;
using client::testing::ServerProcess;

// Handed to Exchange as its timeout. Both ends run on this machine, so a case should finish far
// sooner.
constexpr int64_t kTimeout = 20;
constexpr int64_t kDay = 86400;

// A key pair made `age` seconds ago: what it signs at its creation is old.
KeyPair KeyPairMadeAgo(int64_t age) {
  // The creation time is set back by `age`, counted from now, and cast to 32 bits, the width an
  // OpenPGP key holds. With age = 3 * kDay, a signature dated at the key's creation is three days
  // old as soon as the key exists.
  auto secret = pgp::BuildSecretKey("server <server@example.org>", static_cast<uint32_t>(UnixNow() - age));
  EXPECT_TRUE(secret);
  auto key = CryptoKey::Parse(secret->data(), secret->size());
  EXPECT_TRUE(key);
  KeyPair kp;
  // Both halves are exported from the one parsed key, so the pair matches: what Private signs,
  // Public verifies.
  kp.Public = pgptest::ExportKey(**key, RNP_KEY_EXPORT_PUBLIC);
  kp.Private = pgptest::ExportKey(**key, RNP_KEY_EXPORT_SECRET);
  return kp;
}

// HTTP dates are given in GMT, hence gmtime_r and not the local time. It fills the caller's own
// tm, so the shared buffer of plain gmtime is not involved.
std::string HttpDate(int64_t at) {
  std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A server on 127.0.0.1 that gives its key at "/id" and answers every other
// request with the same status, extra header lines and body.
class AnswerStub {
 public:
  // Both answers are built in full before the thread starts and are not changed afterwards, so
  // Serve can read them without a lock. The "/id" answer is always a 200, whatever status the
  // other requests get.
  AnswerStub(const std::string& publicKey, long status, const std::string& headers, const Bytes& body)
      : id_(Response(200, "Content-Type: application/json\r\n",
                     ToBytes("{\"publicKey\":\"" + publicKey + "\"}"))),
        answer_(Response(status, headers, body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening begins before the constructor returns. A client that connects before Serve reaches
    // accept waits in the backlog instead of being refused.
    EXPECT_EQ(::listen(fd_, 8), 0);
    // The address was bound with port 0, left by the zero initialisation, so the system picks a
    // free port. getsockname reads it back, and Url() depends on that value.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because Serve uses fd_, id_ and answer_ from its first round.
    thread_ = std::thread([this] { Serve(); });
  }
  ~AnswerStub() {
    // The order matters. The flag is set first, so that when shutdown wakes the blocked accept the
    // loop sees it and ends. The descriptor is closed only after the join, so Serve cannot call
    // accept on a number that has been closed or reused.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // The thread holds `this` and the object owns one socket. A copy would close the same descriptor
  // twice and could not share the thread.
  AnswerStub(const AnswerStub&) = delete;
  AnswerStub& operator=(const AnswerStub&) = delete;
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // `headers` goes in as it is, just before Content-Length, so it must be empty or made of whole
  // lines that each end in "\r\n". The length is counted from the body: the text body used below,
  // 21 octets, a newline and 8 more, gives "Content-Length: 30". "Connection: close" matches
  // Serve, which handles one request per connection.
  static std::string Response(long status, const std::string& headers, const Bytes& body) {
    return "HTTP/1.1 " + std::to_string(status) + " Stub\r\nConnection: close\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body.begin(), body.end());
  }
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      // A failed accept goes back to the loop condition, which is how the thread notices stop_
      // after the shutdown.
      if (c < 0) continue;
      // The request is read to its end before the answer goes out. Closing a socket with unread
      // octets can reset the connection, and the client might then lose the answer.
      std::string request = ReadRequest(c);
      // The space after "/id" ends the path, so a longer path that merely begins with "/id" gets
      // the general answer.
      const std::string& out = request.starts_with("GET /id ") ? id_ : answer_;
      for (size_t sent = 0; sent < out.size();) {
        // send may take fewer octets than offered, so the loop goes on from `sent`. MSG_NOSIGNAL
        // turns a client that has hung up into an error here, where SIGPIPE would end the whole
        // test program.
        ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }
  // The head and as much body as it announces.
  static std::string ReadRequest(int c) {
    std::string in;
    char buf[4096];
    // npos means that the end of the head has not been seen yet. After that, `want` is the full
    // length of the request, and reading stops once that many octets are in.
    size_t want = std::string::npos;
    while (want == std::string::npos || in.size() < want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      // The search covers everything read so far, not just the newest piece, because the blank
      // line may be split between two recv calls.
      size_t head = in.find("\r\n\r\n");
      if (want == std::string::npos && head != std::string::npos) {
        // Stays 0 when no length is announced, as with a plain GET, so the request then ends at
        // the blank line.
        size_t length = 0;
        // Header names do not depend on case, so a lowered copy of the head is searched. The 15
        // below is the length of "content-length:", and stoul skips the space after it.
        std::string lower = in.substr(0, head);
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (size_t at = lower.find("content-length:"); at != std::string::npos)
          length = std::stoul(lower.substr(at + 15));
        // The 4 is the blank line itself. With the head ending at offset 100 and a length of 50,
        // the request is complete at 154 octets.
        want = head + 4 + length;
      }
    }
    return in;
  }

  std::string id_, answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

namespace {

class ExchangeTest : public ::testing::Test {
 protected:
  // The key pairs are made once and shared by the tests of this suite, which only read them. The
  // stub's key is three days old so that Sealed can date a signature at its creation and have it
  // count as stale; the other key is new.
  static void SetUpTestSuite() {
    stubKp_ = new KeyPair(KeyPairMadeAgo(3 * kDay));
    otherKp_ = new KeyPair(*NewKeyPair());
  }
  static void TearDownTestSuite() {
    delete stubKp_;
    delete otherKp_;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/vesk-exchange-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw, so a failed clean-up does not turn into a test
    // failure.
    std::filesystem::remove_all(dir_, ec);
  }

  // A record with a key of the test's choosing. An empty key stands for a server not yet asked for
  // it, which makes Exchange fetch one.
  static Server Record(const std::string& url, const std::string& key) {
    auto s = CreateServerFromUrl(url);
    EXPECT_TRUE(s) << s.error().text();
    s->PublicKey = key;
    return *s;
  }
  // A post of one message of `size` octets, under a fresh uuid.
  static vesklib::ToServerMessage Post(const Server& srv, size_t size = 16) {
    vesklib::PackedUserMessage m;
    m.set_destination("lookup-key-of-bob");
    m.set_payload(std::string(size, 'p'));
    return BuildToServerMessageFromUserMessage(srv, m);
  }
  // What a server sends back: `answer` sealed to the record's key pair and
  // signed by `signer`, now or when the key was made.
  static Bytes Sealed(const Server& srv, const KeyPair& signer, const vesklib::FromServerMessage& answer,
                      bool signedAtKeyCreation = false) {
    auto plain = Encode(answer);
    auto sealed = AsymEncryptAndSign(srv.UserKp->Public, signer.Private, *plain);
    EXPECT_TRUE(sealed);
    // Replaces just the signature, over the same plain octets, and leaves the encrypted data
    // alone. A stale answer thus differs from a fresh one in the date of its signature and in
    // nothing else that matters to the checks.
    if (signedAtKeyCreation) {
      auto sig = SignDetachedAtKeyCreation(signer.Private, *plain);
      EXPECT_TRUE(sig);
      sealed->Signature = *sig;
    }
    vesklib::PackedServerMessage env;
    // Names whoever really signed, even when that is not the key on the record. The envelope
    // agrees with itself, so a refusal has to come from comparing it with the record.
    env.set_from(signer.Public);
    env.set_payload(std::string(sealed->Data.begin(), sealed->Data.end()));
    env.set_signature(std::string(sealed->Signature.begin(), sealed->Signature.end()));
    return *Encode(env);
  }
  // Whether a later run may mend it, asked both ways a caller asks.
  static void ExpectMendable(const Server& srv, const ServerRefusal& r, bool mendable) {
    // The kind alone and the Error built from the whole refusal must give the same verdict, or two
    // callers would treat one failure differently.
    EXPECT_EQ(Mendable(r.kind), mendable);
    EXPECT_EQ(IsMendable(RefusalError(srv, r)), mendable);
  }

  static KeyPair* stubKp_;
  static KeyPair* otherKp_;
  std::string dir_;
};
KeyPair* ExchangeTest::stubKp_ = nullptr;
KeyPair* ExchangeTest::otherKp_ = nullptr;

// vesk-server takes a post, or refuses it for a reason it names.
TEST_F(ExchangeTest, AgainstTheServer) {
  enum class Key { kNone, kServers, kAnother, kUnreadable };  // on the record
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    bool dead;          // nobody listens
    Key key;
    size_t size;        // of the message posted
    bool postTwice;     // the same sealed octets again
    // Empty means that the post must be taken.
    std::optional<ErrorKind> refused;
    // 0 means that the status is not compared, as in the cases that fail without a refusal from
    // the server.
    long status;
    bool mendable;
  };
  const std::vector<Case> cases = {
      {"taken", {}, false, Key::kNone, 16, false, std::nullopt, 0, false},
      {"full", {"--quota-messages", "0", "--quota-bytes", "1"}, false, Key::kNone, 16, false,
       ErrorKind::kServerFull, 507, true},
      {"too large", {"--max-body", "4096"}, false, Key::kServers, 8000, false, ErrorKind::kTooLarge, 413, false},
      {"replayed", {}, false, Key::kServers, 16, true, ErrorKind::kReplayed, 409, true},
      {"key changed", {}, false, Key::kAnother, 16, false, ErrorKind::kKeyMismatch, 0, false},
      {"a key on record that does not read", {}, false, Key::kUnreadable, 16, false, ErrorKind::kUnsealable, 0, false},
      {"unreachable", {}, true, Key::kAnother, 16, false, ErrorKind::kUnreachable, 0, true},
      {"unreachable, no key yet", {}, true, Key::kNone, 16, false, ErrorKind::kUnreachable, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew inside the loop, in a folder of its own, so that one case's flags, stored
    // messages and record of seen posts do not reach the next.
    std::optional<ServerProcess> live;
    if (!c.dead) {
      live.emplace(dir_ + "/server-" + NewUuid(), c.flags);
      ASSERT_GT(live->port(), 0);
    }
    Server srv = Record(live ? live->Url() : DeadUrl(), "");
    // With the server's own key on record beforehand, the case tests the post itself and not the
    // first fetch of the key.
    if (c.key == Key::kServers) {
      ASSERT_TRUE(FetchServerKeyIfMissing(srv));
    }
    if (c.key == Key::kAnother) srv.PublicKey = otherKp_->Public;
    if (c.key == Key::kUnreadable) srv.PublicKey = "bm90IGEga2V5";
    // Exchange may write to srv.PublicKey, so the value before the call is kept to show whether it
    // did.
    const std::string keyOnRecord = srv.PublicKey;

    const vesklib::ToServerMessage request = Post(srv, c.size);
    Bytes sealed;
    // The request is sealed once and the same octets are sent both times. The first exchange must
    // succeed, so the 409 can only belong to the repeat.
    if (c.postTwice) {
      auto s = ProcessOutboundMessage(srv, request);
      ASSERT_TRUE(s) << s.error().text();
      sealed = *s;
      auto first = Exchange(srv, request, kTimeout, sealed);
      ASSERT_TRUE(first) << first.error().cause.text();
    }
    auto got = Exchange(srv, request, kTimeout, sealed);
    // The key is fetched first, and kept also when the post then fails.
    if (c.key == Key::kNone && !c.dead) {
      EXPECT_FALSE(srv.PublicKey.empty());
    } else {
      EXPECT_EQ(srv.PublicKey, keyOnRecord);
    }

    if (!c.refused) {
      ASSERT_TRUE(got) << got.error().cause.text();
      EXPECT_EQ(got->answer.request_uuid(), request.uuid());
      EXPECT_EQ(got->answer.uuid_ack(), request.uuid());
      continue;
    }
    ASSERT_FALSE(got);
    const ServerRefusal& r = got.error();
    EXPECT_EQ(r.kind, *c.refused) << r.cause.text();
    if (c.status) {
      EXPECT_EQ(r.status, c.status);
    }
    // value_or(0) makes a missing wait fail the check just as a wait of zero does.
    if (r.kind == ErrorKind::kServerFull) {
      EXPECT_GT(r.retryAfter.value_or(0), 0);
    }
    ExpectMendable(srv, r, c.mendable);
  }
}

// Answers only a stub sends: each status, and each 200 that is not this
// post's answer, against the few that are.
TEST_F(ExchangeTest, AgainstAStub) {
  // kSealedByNewKey: the stub announces another key than the record's and signs with it.
  enum class Body { kText, kSealed, kSealedByAnother, kSealedByNewKey, kSealedLongAgo };
  // Which request the answer names: this one, a fresh uuid that belongs to no post here, or none,
  // with the field left unset.
  enum class Tie { kThis, kOther, kNone };
  // What the answer acknowledges: the request's uuid, an id of the server's own, or 200
  // characters, more than is kept.
  enum class Ack { kRequest, kOwn, kTooLong };
  struct Case {
    const char* what;
    long status;
    std::string headers;
    Body body;
    Tie tie;
    Ack ack;
    std::optional<ErrorKind> refused;
    bool mendable;
    std::optional<int64_t> retryAfter;
    std::optional<int64_t> clockAheadBy;
  };
  // The stub claims an hour less than the local clock, so the refusal should report the local
  // clock about 3600 seconds ahead.
  const std::string anHourAgo = "Date: " + HttpDate(UnixNow() - 3600) + "\r\n";
  // The stale cases show the rule together: an old signature is refused as kClock when nothing
  // ties the answer to this post, and accepted when it names the request or acknowledges its uuid.
  // A fresh one needs no such tie.
  const std::vector<Case> cases = {
      {"429 with Retry-After", 429, "Retry-After: 120\r\n", Body::kText, Tie::kNone, Ack::kOwn,
       ErrorKind::kRateLimited, true, 120, std::nullopt},
      {"500", 500, "", Body::kText, Tie::kNone, Ack::kOwn, ErrorKind::kRefused, false, std::nullopt, std::nullopt},
      {"503 named full", 503, "Vesk-Refusal: full\r\nRetry-After: 30\r\n", Body::kText, Tie::kNone, Ack::kOwn,
       ErrorKind::kServerFull, true, 30, std::nullopt},
      {"200 that does not open", 200, "", Body::kText, Tie::kNone, Ack::kOwn, ErrorKind::kDamaged, false,
       std::nullopt, std::nullopt},
      {"200 that does not open, from a clock an hour behind", 200, anHourAgo, Body::kText, Tie::kNone, Ack::kOwn,
       ErrorKind::kClock, true, std::nullopt, 3600},
      {"signed by another key", 200, "", Body::kSealedByAnother, Tie::kThis, Ack::kRequest, ErrorKind::kDamaged,
       false, std::nullopt, std::nullopt},
      {"from a server whose key changed", 200, "", Body::kSealedByNewKey, Tie::kThis, Ack::kRequest,
       ErrorKind::kKeyMismatch, false, std::nullopt, std::nullopt},
      {"the answer to another request", 200, "", Body::kSealed, Tie::kOther, Ack::kRequest, ErrorKind::kDamaged,
       false, std::nullopt, std::nullopt},
      {"names no request and is stale", 200, "", Body::kSealedLongAgo, Tie::kNone, Ack::kOwn, ErrorKind::kClock,
       true, std::nullopt, std::nullopt},
      {"names no request and is fresh", 200, "", Body::kSealed, Tie::kNone, Ack::kOwn, std::nullopt, false,
       std::nullopt, std::nullopt},
      {"names no request, stale, acknowledges the request's uuid", 200, "", Body::kSealedLongAgo, Tie::kNone,
       Ack::kRequest, std::nullopt, false, std::nullopt, std::nullopt},
      {"names this request and is stale", 200, "", Body::kSealedLongAgo, Tie::kThis, Ack::kOwn, std::nullopt, false,
       std::nullopt, std::nullopt},
      {"an acknowledgement id too long to keep", 200, "", Body::kSealed, Tie::kThis, Ack::kTooLong, std::nullopt,
       false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The stub's address is known once it listens; the answer needs the
    // record's key pair, so the record comes first under a placeholder URL.
    Server srv = Record("http://127.0.0.1:1", stubKp_->Public);
    // Built before the answer, which quotes its uuid. It is also the very message handed to
    // Exchange below.
    const vesklib::ToServerMessage request = Post(srv);
    vesklib::FromServerMessage answer;
    answer.set_uuid_ack(c.ack == Ack::kRequest ? request.uuid()
                        : c.ack == Ack::kOwn   ? std::string("own-id-17")
                                               : std::string(200, 'a'));
    if (c.tie != Tie::kNone) answer.set_request_uuid(c.tie == Tie::kThis ? request.uuid() : NewUuid());
    Bytes body;
    switch (c.body) {
      // Two lines on purpose: the check on serverText below expects the first one alone.
      case Body::kText: body = ToBytes("in the server's words\nand more"); break;
      case Body::kSealed: body = Sealed(srv, *stubKp_, answer); break;
      // These two share one body. What sets them apart is the key the stub gives at "/id": still
      // the record's key means a damaged answer, the signer's key means that the server's key has
      // changed.
      case Body::kSealedByAnother:
      case Body::kSealedByNewKey: body = Sealed(srv, *otherKp_, answer); break;
      case Body::kSealedLongAgo: body = Sealed(srv, *stubKp_, answer, true); break;
    }
    AnswerStub stub(c.body == Body::kSealedByNewKey ? otherKp_->Public : stubKp_->Public, c.status, c.headers, body);
    // Only the address changes. The record keeps the key pair to which the answer was sealed, so
    // the answer still opens.
    srv.Url = stub.Url();

    auto got = Exchange(srv, request, kTimeout);
    if (!c.refused) {
      ASSERT_TRUE(got) << got.error().cause.text();
      // An overlong acknowledgement comes back empty while the post still counts as taken.
      // Refusing it would report a delivered message as failed.
      EXPECT_EQ(got->answer.uuid_ack(), c.ack == Ack::kTooLong ? "" : answer.uuid_ack());
      continue;
    }
    ASSERT_FALSE(got);
    const ServerRefusal& r = got.error();
    EXPECT_EQ(r.kind, *c.refused) << r.cause.text();
    EXPECT_EQ(r.status, c.status);
    // Compares optionals, so a case without Retry-After also demands that no wait is made up.
    EXPECT_EQ(r.retryAfter, c.retryAfter);
    if (c.clockAheadBy) {
      // The Date line was made before the first case ran, so the difference grows a little by the
      // time this one is reached. Five seconds of slack cover that.
      EXPECT_NEAR(r.clockAheadBy.value_or(0), *c.clockAheadBy, 5);
    } else if (r.kind == ErrorKind::kClock) {
      EXPECT_FALSE(r.clockAheadBy);  // an old answer does not tell whose clock is off
    }
    if (c.body == Body::kText && c.status != 200) {
      EXPECT_EQ(r.serverText, "in the server's words");
    }
    ExpectMendable(srv, r, c.mendable);
  }
}

}  // namespace
}  // namespace vesk::client
