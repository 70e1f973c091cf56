// The server and contact commands as whole runs of the binary, in isolated
// homes, against a small local server answering "/id".
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <chrono>
#include <thread>

#include "lib/client/config.h"
#include "lib/client/identity.h"
#include "support/http_library.h"
#include "support/home.h"

namespace vesk::testing {
namespace {

// Must equal the password under which the runs create their identity, since OpenIdentity uses it
// to open that same file in the test process.
constexpr const char* kDefaultPassword = "StarterKeyValue";
// Into a pipe, without their red colour codes.
const std::string kUnreachable = "Server is unreacheable !\n";
const std::string kNotVesk = "Invalid response from HTTP server, is it a Vesk server ?\n";

// Answers GET /id with a fixed body on a free local port.
class IdStub {
 public:
  // The body is captured by value because the handler runs on the server's thread long after the
  // constructor's parameter is gone. Binding comes before the thread starts, so port_ is set and
  // url() is usable as soon as the object exists.
  explicit IdStub(std::string body) {
    server_.Get("/id", [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket listens once bound: requests queue until the loop accepts them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~IdStub() {
    // stop() before the loop has started is lost and the loop would run forever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    // The thread must be joined before the members are destroyed: its loop uses server_, and
    // destroying a joinable std::thread ends the process.
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A local URL where nothing listens: a port bound and closed again, never
// listened on (a listening socket left open would accept and never answer).
std::string ClosedUrl() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, which asks the system to choose a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // Reads back the chosen port. It arrives in network byte order, so ntohs is needed before it
  // goes into the URL.
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// Strips the "YYYY/MM/DD HH:MM:SS " prefix of every log line, checking it.
std::string Undated(const std::string& err) {
  static const std::regex dated(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::string out, line;
  std::istringstream in(err);
  // Works line by line, and a line without the date fails the test but is still passed on. Each
  // returned line ends in a newline, even if the last one had none; empty input gives an empty
  // string.
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_search(line, dated)) << line;
    out += std::regex_replace(line, dated, "") + "\n";
  }
  return out;
}

// Starts each test with an identity Alice in the default file, veskid. State is reached in two
// ways: by running the binary, or by opening the identity in this process to store what the
// commands cannot easily produce. The tests close an identity opened here before they run the
// binary again.
class StateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.usable()) << home_.Run({}).err;
    auto r = home_.Run({"identity", "create", "Alice"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The configuration object is shared by the whole test process, so an identity left in it by a
  // test that ended early would reach the next one. Closing twice is expected, as most tests that
  // open an identity have closed it by now.
  void TearDown() override { CloseIdentity(); }

  // The command's own output: the start-up line announcing the identity is dropped.
  RunResult Vesk(const std::vector<std::string>& args) const {
    RunResult r = home_.Run(args);
    const std::string loaded = "Alice user identity loaded\n";
    // The line is dropped only at the very start of the output, so the same text further down
    // would still show up in a comparison.
    if (r.out.rfind(loaded, 0) == 0) r.out.erase(0, loaded.size());
    return r;
  }
  // For steps that merely prepare a test. ASSERT returns from this helper alone, so the caller
  // goes on after a failure.
  void MustRun(const std::vector<std::string>& args) const {
    auto r = Vesk(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Opens the home's identity in this process to arrange its stores directly.
  client::Identity& OpenIdentity() {
    client::Config& c = client::GetConfig();
    c.StoragePath = home_.path() + "/.vesk/";
    auto id = client::LoadIdentity(home_.file(".vesk/veskid"), kDefaultPassword);
    EXPECT_TRUE(id) << id.error().text();
    identity_ = *id;
    return *identity_;
  }
  void CloseIdentity() {
    client::Config& c = client::GetConfig();
    c.SetIdentity(nullptr);
    c.Clean();
    identity_.reset();
  }
  // Needs an identity opened by OpenIdentity. The running number makes the Uid distinct even for
  // equal names: two contacts called Bob become 2-Bob and 3-Bob and are stored side by side.
  void AddContact(const std::string& name, const std::string& key, std::vector<std::string> mine = {},
                  std::vector<std::string> theirs = {}) {
    auto p = std::make_shared<client::Peer>();
    p->Uid = std::to_string(next_++) + "-" + name;
    p->Name = name;
    p->ContactPublicKey = key;
    p->MyPullServers = std::move(mine);
    p->ContactPullServers = std::move(theirs);
    ASSERT_TRUE(identity_->Peers.StorePeer(p));
  }

  TempHome home_;
  std::shared_ptr<client::Identity> identity_;
  int next_ = 0;
};

// The key is given as the last argument, so adding works with no server started for these URLs.
TEST_F(StateCommandsTest, AddListRemove) {
  MustRun({"server", "add", "one", "http://one:8080", "ONEKEY-0123456789abcdefghij"});
  MustRun({"server", "add", "two", "http://two", "short"});

  // The plain list goes to the error stream as dated log lines and leaves standard output empty.
  // It shows at most the first 20 characters of a key: the 27 of ONEKEY-0123456789abcdefghij end
  // at abc, while "short" appears whole.
  auto list = Vesk({"server", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "");
  std::string lines = Undated(list.err);
  EXPECT_NE(lines.find("Server : name=one, url=http://one:8080, uid=http://one:8080, key=ONEKEY-0123456789abc\n"),
            std::string::npos) << lines;
  EXPECT_NE(lines.find("Server : name=two, url=http://two, uid=http://two, key=short\n"), std::string::npos) << lines;

  // The messaging and owned lists use standard output instead, and messaging gives the length of
  // the key, not its text.
  auto messaging = Vesk({"server", "list", "messaging"});
  EXPECT_EQ(messaging.status, 0);
  EXPECT_NE(messaging.out.find("one : http://one:8080 key length: 27\n"), std::string::npos) << messaging.out;
  EXPECT_NE(messaging.out.find("two : http://two key length: 5\n"), std::string::npos);
  auto owned = Vesk({"server", "list", "owned"});
  EXPECT_NE(owned.out.find("one : http://one:8080\n"), std::string::npos) << owned.out;

  auto removed = Vesk({"server", "remove", "one"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Server one removed\n");
  auto missing = Vesk({"server", "remove", "one"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(Undated(missing.err), "Server one not found\n");

  MustRun({"server", "remove", "two"});
  auto empty = Vesk({"server", "list", "messaging"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "No message servers defined\n");
  EXPECT_EQ(Vesk({"server", "list", "owned"}).out, "No message servers defined\n");
}

TEST_F(StateCommandsTest, AddTwiceKeepsOneRecordAndRemoveTakesTheFirstOfTwoNames) {
  MustRun({"server", "add", "same", "http://a", "k1"});
  MustRun({"server", "add", "same", "http://a", "k2"});
  MustRun({"server", "add", "same", "http://b", "k3"});
  auto before = Vesk({"server", "list", "messaging"}).out;
  EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 2) << before;
  MustRun({"server", "remove", "same"});
  auto after = Vesk({"server", "list", "messaging"}).out;
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1) << after;
  // The remaining line must be one of the two earlier ones. Which of them counts as first is left
  // open, so the test does not depend on the store's order.
  EXPECT_NE(before.find(after), std::string::npos);
}

// Without a key argument the command asks the server's /id. The answer must be a JSON object whose
// values are all strings; a missing publicKey is accepted and stored as a key of length 0, but a
// number or null in its place is refused.
TEST_F(StateCommandsTest, AddFetchesTheServerKey) {
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string err;        // undated text of the fatal line; "" for success
    std::string keyLength;  // in "server list messaging", when stored
  } cases[] = {
      {"key announced", R"({"publicKey":"SERVERKEY","other":"x"})", 0, "", "9"},
      {"no key announced", R"({"name":"srv"})", 0, "", "0"},
      {"not JSON", "<html>", 1, kNotVesk, ""},
      {"not all strings", R"({"publicKey":1})", 1, kNotVesk, ""},
      {"a member without a text", R"({"publicKey":null})", 1, kNotVesk, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one row: its destructor stops the server and joins the thread before the next row
    // starts another.
    IdStub stub(c.body);
    auto r = Vesk({"server", "add", c.what, stub.url()});
    EXPECT_EQ(r.status, c.status) << r.err;
    // One line says what was stored; a refusal stores and says nothing.
    EXPECT_EQ(r.out, c.status == 0 ? "Server " + std::string(c.what) + " added: " + stub.url() + "\n" : "");
    if (!c.err.empty()) {
      EXPECT_EQ(Undated(r.err), c.err);
    }
    // Servers from earlier rows are still stored, so the row is found by its own name, which the
    // command received as one argument despite the spaces.
    auto list = Vesk({"server", "list", "messaging"}).out;
    if (c.keyLength.empty())
      EXPECT_EQ(list.find(std::string(c.what) + " : "), std::string::npos) << list;
    else
      EXPECT_NE(list.find(std::string(c.what) + " : " + stub.url() + " key length: " + c.keyLength), std::string::npos)
          << list;
  }
  // Nothing listens at this address, so the connection itself fails, a different error from an
  // unusable answer.
  auto r = Vesk({"server", "add", "gone", ClosedUrl()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Undated(r.err), kUnreachable);
}

TEST_F(StateCommandsTest, StoreFailuresAreReported) {
  auto& id = OpenIdentity();
  std::string folder = home_.path() + "/.vesk/" + id.Uuid;
  CloseIdentity();
  // The stores live in a folder named after the Uuid, apart from the identity file. The identity
  // therefore still loads, and the failures below come from opening the stores.
  std::filesystem::remove_all(folder);
  home_.Write(".vesk/" + id.Uuid, "not a folder");  // every store open now fails

  auto add = Vesk({"server", "add", "one", "http://one", "key"});
  EXPECT_EQ(add.status, 1);
  EXPECT_EQ(add.out, "");
  EXPECT_FALSE(Undated(add.err).empty());

  auto list = Vesk({"server", "list"});
  EXPECT_EQ(list.status, 1);
  for (const char* sub : {"messaging", "owned"}) {
    auto r = Vesk({"server", "list", sub});
    EXPECT_EQ(r.status, 1) << sub;
    EXPECT_EQ(r.err.rfind("Error loading servers: ", 0), 0u) << r.err;
    // Both lists print an undated error and then go on to report an empty list, so the status is
    // what tells a failure from a store without servers.
    EXPECT_EQ(r.out, "No message servers defined\n");
  }
  auto remove = Vesk({"server", "remove", "one"});
  EXPECT_EQ(remove.status, 1);
  EXPECT_EQ(Undated(remove.err).rfind("Error loading servers: ", 0), 0u) << remove.err;
}

// A known server without a name of its own is shown with its URL in that place, and the numbering
// starts at 0.
TEST_F(StateCommandsTest, ListKnown) {
  auto none = Vesk({"server", "list", "known"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "No known servers\n");

  auto& id = OpenIdentity();
  ASSERT_TRUE(id.KnownServers.AddUrls({"http://k0", "http://k1"}));
  id.KnownServers.Servers[1]->Name = "second";
  // The next run is another process and sees only what has been written to the file, so the change
  // must be saved first.
  ASSERT_TRUE(id.Save());
  CloseIdentity();
  auto two = Vesk({"server", "list", "known"});
  EXPECT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(two.out, "0) http://k0 : http://k0\n1) second : http://k1\n");
}

// Each command line is one argument short, for example server add with a name but no URL. The
// wording of the error is left open.
TEST_F(StateCommandsTest, MissingArgumentsAreRefused) {
  for (std::vector<std::string> args : {std::vector<std::string>{"server", "add", "x"}, {"server", "remove"},
                                        {"contact", "show"}}) {
    auto r = Vesk(args);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }
}

TEST_F(StateCommandsTest, Contacts) {
  auto empty = Vesk({"contact", "list"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  auto nobody = Vesk({"contact", "show", "Bob"});
  EXPECT_EQ(nobody.status, 1);
  // A failed search is reported on standard output, not on the error stream, although the status
  // is 1.
  EXPECT_EQ(nobody.out, "No user with that name found. Try \"vesk contact list\" again.\n");

  auto& id = OpenIdentity();
  AddContact("Carol", "CAROLKEY", {"http://mine"}, {"http://c1", "u:p@http://c2", "http://c3"});
  AddContact("alice", "");
  AddContact("Bob", "BOBKEY1");
  AddContact("Bob", "BOBKEY2", {}, {"http://b"});
  auto hidden = std::make_shared<client::Peer>();
  hidden->Uid = "hidden";
  hidden->Name = "Hidden";
  // This contact is stored under another password, so the commands cannot read it. It must be left
  // out without making the whole list fail.
  hidden->SetDbPassword("another password");
  ASSERT_TRUE(id.Peers.StorePeer(hidden));
  CloseIdentity();

  auto list = Vesk({"contact", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  // Names are sorted by character code, which puts capitals first: Carol comes before alice. The
  // two Bobs have equal names, so either order is accepted. An empty key shows as an invitation
  // not finalized.
  EXPECT_TRUE(list.out == "0) Bob BOBKEY1\n1) Bob BOBKEY2\n2) Carol CAROLKEY\n3) alice (invitation not finalized)\n" ||
              list.out == "0) Bob BOBKEY2\n1) Bob BOBKEY1\n2) Carol CAROLKEY\n3) alice (invitation not finalized)\n")
      << list.out;

  // The contact's servers get letters in stored order, one's own do not, and the address with a
  // user part is printed unchanged.
  auto carol = Vesk({"contact", "show", "Carol"});
  EXPECT_EQ(carol.status, 0) << carol.err;
  EXPECT_EQ(carol.out,
            "Contact: Carol\nMy message servers for Carol:\n  http://mine\nCarol message servers:\n"
            "  a) http://c1\n  b) u:p@http://c2\n  c) http://c3\n");
  auto alice = Vesk({"contact", "show", "alice"});
  EXPECT_EQ(alice.out, "Contact: alice\n (invitation not finalized)\nMy message servers for alice:\nalice message servers:\n");
  auto bobs = Vesk({"contact", "show", "Bob"});
  // Every contact of that name is shown. Each Bob takes three lines, a title and two server
  // headings, and one of them has a single server: 3 + 3 + 1 = 7.
  EXPECT_EQ(std::count(bobs.out.begin(), bobs.out.end(), '\n'), 7) << bobs.out;
  EXPECT_NE(bobs.out.find("  a) http://b\n"), std::string::npos);
  EXPECT_EQ(Vesk({"contact", "show", "Hidden"}).status, 1);
}

// Two runs at the same moment on one store: one adds servers while the other lists them.
TEST_F(StateCommandsTest, ConcurrentRunsShareTheStore) {
  constexpr int kRounds = 6;
  // Sized in advance so that the two threads write to separate elements and no vector grows
  // meanwhile; this needs no lock.
  std::vector<RunResult> adds(kRounds), lists(kRounds);
  std::thread adder([&] {
    for (int i = 0; i < kRounds; ++i)
      adds[i] = home_.Run({"server", "add", "s" + std::to_string(i), "http://s" + std::to_string(i), "k"});
  });
  for (int i = 0; i < kRounds; ++i) lists[i] = home_.Run({"server", "list", "messaging"});
  // The results of the adding thread may be read only after the join. The checks wait until then
  // and run on the main thread.
  adder.join();
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(adds[i].status, 0) << adds[i].err;
    EXPECT_EQ(lists[i].status, 0) << lists[i].err;
    // An empty error stream shows that a list met by a simultaneous add neither fails nor
    // complains.
    EXPECT_EQ(lists[i].err, "");
  }
  auto all = Vesk({"server", "list", "messaging"}).out;
  // One line per round proves that no add was lost while the other process was reading.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), kRounds) << all;
}

}  // namespace
}  // namespace vesk::testing
