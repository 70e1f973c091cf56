// The HTTP transport against a local server that answers with canned bytes:
// answers of any status, JSON decoding of /id, the overall time-out, the
// partial-body rule and the URL used exactly as given.
#include "lib/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace vesk {
namespace {

struct Seen {
  std::string head;  // request line and headers
  std::string body;
};

// Answers every connection with respond(request) as raw bytes and closes;
// nullopt stalls the connection until the server is destroyed.
class CannedServer {
 public:
  using Responder = std::function<std::optional<std::string>(const Seen&)>;

  // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname then
  // reads it back for url(). The thread starts last because Loop needs the listening socket.
  CannedServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  // stop_ is set under mu_ so that a stalled connection cannot test it, miss the notification and
  // then sleep for good. The join comes before the close because Loop still polls fd_ until it
  // returns.
  ~CannedServer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The responder runs later, on the server thread. What it captures by reference must outlive
  // every request it may answer, which is why the tests finish their call within the same loop
  // pass.
  void Respond(Responder r) {
    std::lock_guard lock(mu_);
    respond_ = std::move(r);
  }
  // Returns a copy, as the server thread may append to seen_ once the lock is gone.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Loop() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets an idle loop come back to look at stop_, so destruction waits about
      // that long at most when no client is connected.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Seen s = Read(c);
      std::optional<std::string> out;
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer goes out, so a client that has its answer finds its request
        // in Requests(). The responder is called with mu_ held and must not call Respond or
        // Requests itself.
        seen_.push_back(s);
        out = respond_(s);
      }
      if (out) {
        ::send(c, out->data(), out->size(), MSG_NOSIGNAL);
      } else {
        std::unique_lock lock(mu_);
        // Connections are served one at a time on this thread, so a stalled one also holds up
        // those behind it until the destructor runs.
        cv_.wait(lock, [this] { return stop_; });
      }
      ::close(c);
    }
  }
  // One recv may end anywhere, even inside the headers, so octets after the blank line count as
  // the start of the body. With "Content-Length: 5" and "he" already read, the second loop goes on
  // until "hello" is complete or the peer closes.
  static Seen Read(int c) {
    std::string buf;
    char chunk[65536];
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return {buf, ""};
      buf.append(chunk, n);
    }
    Seen s{buf.substr(0, headEnd), buf.substr(headEnd + 4)};
    size_t cl = s.head.find("Content-Length: ");
    // 16 is the length of "Content-Length: ", and stoul stops at the line's CR. The match is
    // case-sensitive; without the header the body is taken as it came with the headers.
    size_t want = cl == std::string::npos ? 0 : std::stoul(s.head.substr(cl + 16));
    while (s.body.size() < want) {
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      s.body.append(chunk, n);
    }
    return s;
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  Responder respond_ = [](const Seen&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); };
  std::vector<Seen> seen_;
};

// The length is computed from the body, so the client can tell a whole answer from a cut one.
// "Connection: close" agrees with the server, which closes after each answer.
std::string Answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(HttpGetIdTest, DecodesTextMembersWhateverTheStatus) {
  CannedServer srv;
  struct Case {
    int status;
    std::string body;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {200, R"({"publicKey":"abc","name":"n1"})", {{"publicKey", "abc"}, {"name", "n1"}}},
      {500, R"({"publicKey":"k"})", {{"publicKey", "k"}}},
      {404, R"({})", {}},
  };
  for (const auto& c : cases) {
    srv.Respond([&](const Seen&) { return Answer(c.status, c.body); });
    auto got = HttpGetId(srv.url());
    ASSERT_TRUE(got) << c.body << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.body;
  }
  EXPECT_TRUE(srv.Requests().at(0).head.starts_with("GET /id HTTP/1.1\r\n"));
}

TEST(HttpGetIdTest, RefusesWhatIsNotAnObjectOfTexts) {
  CannedServer srv;
  // In turn: a number beside a valid text, an array, malformed JSON, an empty body and a null
  // member. One unsuitable member spoils the whole answer.
  for (std::string body : {R"({"publicKey":"k","port":8080})", R"(["k"])", "not json", "", R"({"a":null})"}) {
    srv.Respond([&](const Seen&) { return Answer(200, body); });
    EXPECT_FALSE(HttpGetId(srv.url())) << body;
  }
}

TEST(HttpTransportTest, ConnectionFailuresAreUnreachableErrors) {
  // Callers keep work for a later run on exactly this kind.
  auto id = HttpGetId("http://127.0.0.1:1");
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().is(ErrorKind::kUnreachable)) << id.error().text();
  // Nothing is expected to listen on port 1, so the connection is refused. A malformed URL must
  // give the same kind of error.
  for (const char* url : {"http://127.0.0.1:1", "not a url at all"}) {
    auto got = HttpPostMessage(url, ToBytes("x"), 5);
    ASSERT_FALSE(got) << url;
    EXPECT_TRUE(got.error().is(ErrorKind::kUnreachable)) << url << ": " << got.error().text();
  }
}

TEST(HttpPostMessageTest, ReturnsTheBodyOfAnyStatus) {
  CannedServer srv;
  for (int status : {200, 404, 500}) {
    srv.Respond([&](const Seen& s) { return Answer(status, "answer to " + s.body); });
    auto got = HttpPostMessage(srv.url(), ToBytes("hello"), 5);
    ASSERT_TRUE(got) << status << ": " << got.error().text();
    EXPECT_EQ(ToString(*got), "answer to hello") << status;
  }
  const std::string head = srv.Requests().at(0).head;
  EXPECT_TRUE(head.starts_with("POST /msg HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nContent-Type: application/octet-stream"), std::string::npos) << head;
}

TEST(HttpPostMessageTest, SendsLargeBinaryBodiesIntactWithoutWaitingToContinue) {
  CannedServer srv;
  Bytes big(3 << 20);
  // i * 7 alone repeats every 256 octets; adding i >> 9 shifts the pattern every 512, so a lost or
  // swapped block shows. Octet 0 is 0, while octet 512 is 1.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  srv.Respond([](const Seen& s) { return Answer(200, s.body); });
  auto got = HttpPostMessage(srv.url(), big, 0);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, big);
  // With an Expect header the client would hold back the body for an interim answer, which this
  // server does not send before it has read the body.
  EXPECT_EQ(srv.Requests().at(0).head.find("Expect:"), std::string::npos);
}

TEST(HttpPostMessageTest, TimesOutOnAStalledServer) {
  CannedServer srv;
  srv.Respond([](const Seen&) { return std::nullopt; });
  auto got = HttpPostMessage(srv.url(), ToBytes("x"), 1);
  ASSERT_FALSE(got);
  // The first letter is left out so that "Timed out" and "timed out" both match.
  EXPECT_NE(got.error().text().find("imed out"), std::string::npos) << got.error().text();
}

// The server promises 100 octets, sends 3 and hangs up.
TEST(HttpPostMessageTest, PartialBodyIsAnAnswerOnlyFor2xx) {
  CannedServer srv;
  struct Case {
    int status;
    bool ok;
  };
  for (Case c : {Case{200, true}, Case{299, true}, Case{404, false}, Case{500, false}}) {
    srv.Respond([&](const Seen&) {
      return "HTTP/1.1 " + std::to_string(c.status) + " X\r\nContent-Length: 100\r\n\r\nabc";
    });
    auto got = HttpPostMessage(srv.url(), ToBytes("x"), 5);
    EXPECT_EQ(got.has_value(), c.ok) << c.status;
    if (got) EXPECT_EQ(ToString(*got), "abc") << c.status;
  }
}

TEST(HttpPostMessageTest, InterimAnswersAreNotTheBody) {
  CannedServer srv;
  // Both answers go out in one send, so the client has to skip the interim one within the octets
  // it has already received.
  srv.Respond([](const Seen&) { return "HTTP/1.1 100 Continue\r\n\r\n" + Answer(200, "final"); });
  auto got = HttpPostMessage(srv.url(), ToBytes("x"), 5);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ToString(*got), "final");
}

TEST(HttpTransportTest, UrlIsUsedAsGivenWithATrailingSlash) {
  CannedServer srv;
  srv.Respond([](const Seen&) { return Answer(200, "{}"); });
  ASSERT_TRUE(HttpPostMessage(srv.url() + "/", ToBytes("x"), 5));
  ASSERT_TRUE(HttpGetId(srv.url() + "/"));
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The path is appended to the base as it stands: a base ending in "/" plus "/msg" gives "//msg".
  EXPECT_TRUE(seen[0].head.starts_with("POST //msg ")) << seen[0].head;
  EXPECT_TRUE(seen[1].head.starts_with("GET //id ")) << seen[1].head;
}

}  // namespace
}  // namespace vesk
