// MessageServer: the bundled message server. It keeps its key pair and a
// SQLite database in one data folder and answers two HTTP endpoints:
//   GET  /id   {"publicKey": <key text>, "name": .., "description": ..}
//   POST /msg  a sealed request (PackedServerMessage) -> a sealed answer
// A request is opened with the server's key and must be signed by the key in
// the envelope's `from`; the answer is sealed to that key and signed by the
// server's. Messages are filed under their destination and handed to the
// first poll for that lookup key; long polls are held until something
// arrives. Server-mediated invitations are kept by short code and answered
// by id.
//
// Every answer carries a Date header (the server's clock). A refusal is a
// non-2xx status, one line of text and a Vesk-Refusal header naming its
// kind (RefusalKind), with Retry-After when the server can tell.
//
// A lookup key whose owner once proved a poll (lib/lookupproof.h) is bound,
// by its primary key's fingerprint (however its text is framed): from then
// on only proven polls collect under it. Keys never proven are served to
// whoever names them, as clients that do not sign expect. A binding is made
// only for a poll that is served, not on a short disk, within a cap per
// client address and in all, and dropped when no proven poll used it for a
// long time.
//
// Policy against hostile clients: per-address request budgets; requests
// whose signature (or a poll whose time stamp) is dated beyond the freshness
// window either way, and requests served before (known by what they mean
// once opened, not by their framing) are refused; a poll names each key
// once and a bounded number of them; long-poll
// slots are capped per lookup key and per address; each lookup key has a
// quota; a short code stays fetchable (under a per-address guess limit)
// until its invitation is answered, and the first answer stays.
//
// All public methods are thread-safe; one instance serves many connections.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/error.h"
#include "lib/util/encoding.h"
#include "messages.pb.h"
#include "server/limits.h"
#include "server/replay.h"
#include "server/store.h"
#include "server/waiters.h"

namespace vesk::server {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string dataDir;
  std::string name = "vesk-server";
  std::string description;
  size_t maxBodyBytes = 32u << 20;   // requests larger than this get 413
  size_t maxAnswerBytes = 8u << 20;  // a poll answer stops here (at least one message); the rest waits
  size_t maxLongPolls = 256;         // held polls beyond this get 503
  size_t longPollsPerKey = 4;        // held polls naming one lookup key
  size_t longPollsPerAddress = 32;   // held polls from one client address
  int64_t maxHoldSeconds = 3600;     // a long poll is held at most this long
  size_t workerThreads = 16;         // request threads besides those for long polls
  size_t maxConnections = 1000;      // open connections at once; more are closed on arrival
  size_t connectionsPerAddress = 64; // open connections from one client address
  int64_t requestTimeoutSeconds = 60;  // a request's head and body must be in by then
  int64_t idleTimeoutSeconds = 30;     // a connection silent this long is closed
  int64_t freshnessSeconds = 600;    // a request's signature date, a poll's send_timestamp: this far off, either way
  size_t requestsPerMinute = 1200;   // per client address, all requests (0: no limit)
  size_t invitationFetchesPerMinute = 10;  // per client address
  uint64_t quotaMessages = 5000;           // waiting messages per lookup key (0: no limit)
  uint64_t quotaBytes = 64u << 20;         // waiting bytes per lookup key (0: no limit)
  uint64_t minFreeDiskBytes = 64u << 20;   // posts and new bindings are refused below this much free space
  size_t maxPollKeys = 1024;               // lookup keys one poll may name
  uint64_t bindingsPerAddress = 4096;      // lookup keys bound from one client address (0: no limit)
  uint64_t maxBindings = 1000000;          // lookup keys bound in all (0: no limit)
  int64_t bindingExpirySeconds = 400 * 86400;  // a binding no proven poll used this long is dropped
  // Seconds since the epoch; invitation and answer expiry follow it (tests move it).
  std::function<int64_t()> clock;
};

// How long an invitee's answer is kept when its invitation is not known here
// or expires sooner.
inline constexpr int64_t kAnswerKeepSeconds = 86400;
// The longest an invitation may be kept, whatever the request asks.
inline constexpr int64_t kMaxInvitationSeconds = 30 * 86400;
inline constexpr int32_t kMinShortcodeLen = 1;
inline constexpr int32_t kMaxShortcodeLen = 64;

// What a refusal tells the client to do about it, named on the wire in the
// Vesk-Refusal header: kClock "clock" (403: dated too far from the server's
// clock), kRateLimited "rate-limited" (429), kTooLarge "too-large" (413),
// kFull "full" (507: no room; 503: busy), kReplayed "replayed" (409), and
// kRefused "refused" for everything else.
enum class RefusalKind { kRefused, kClock, kRateLimited, kTooLarge, kFull, kReplayed };
std::string_view RefusalKindName(RefusalKind kind);

// How long a client is asked to wait when the server is full or busy and
// cannot tell for how long.
inline constexpr int64_t kRetryAfterSeconds = 60;

// A refused request: the HTTP status, a short text for the body, its kind
// and, when known, the seconds after which it may succeed.
struct Refusal {
  int status = 400;
  std::string text;
  RefusalKind kind = RefusalKind::kRefused;
  int64_t retryAfter = 0;  // 0: not told
};

// An HTTP answer. A refusal names its kind and maybe Retry-After; the Date
// header is added when it is sent.
struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;
  std::optional<RefusalKind> refusal;
  int64_t retryAfter = 0;  // 0: no Retry-After header

  // The text/plain answer to a refused request.
  static Reply Refused(const Refusal& r);
};

// The clock refusal for a request dated `dated` when the server's clock
// reads `now`, if the two lie more than `window` seconds apart.
std::optional<Refusal> ClockRefusal(int64_t dated, int64_t now, int64_t window);

// An IMF-fixdate ("Wed, 16 Dec 2026 01:30:12 GMT") for HTTP's Date header.
std::string HttpDate(int64_t unixSeconds);

class MessageServer {
 public:
  // Creates the data folder (0700), makes the key pair on first start
  // ("server_key.json", 0600) or loads it, and opens the database.
  static Result<std::unique_ptr<MessageServer>> Open(Options options);
  ~MessageServer();
  MessageServer(const MessageServer&) = delete;
  MessageServer& operator=(const MessageServer&) = delete;

  // The server's public key in key text form.
  const std::string& PublicKey() const { return publicKey_; }
  // The JSON document served at /id.
  std::string IdDocument() const;

  // Whether the client that sent a request has hung up. A held poll asks
  // before it takes anything, and ends once its client is gone, so no message
  // is handed to a dead connection to wait there for the client's next poll.
  using HungUp = std::function<bool()>;

  // The whole of POST /msg from a client at address: check the signature's
  // date, open, check, process, seal.
  Reply HandleMessage(std::string_view body, const std::string& address = "", const HungUp& hungUp = {});
  // Processes an opened request from the holder of replyKey and seals the
  // answer to that key (long polls are held here).
  Reply Answer(const vesklib::ToServerMessage& request, const std::string& replyKey,
               const std::string& address = "", const HungUp& hungUp = {});

  // Binds the listening socket; returns the port (the chosen one for port 0).
  Result<int> Bind();
  // Serves until Stop; Bind must have succeeded.
  Status Serve();
  // Ends Serve: wakes held polls (they answer empty) and stops listening.
  // Safe from any thread, repeatedly.
  void Stop();

  Store& store() { return *store_; }
  size_t activeLongPolls() const { return waiters_.active(); }

 private:
  // The keys a poll proved (fingerprints), to bind or mark used once the
  // poll is sure to be served; fresh: how many are not bound yet.
  struct Binding {
    std::vector<std::string> fingerprints;
    size_t fresh = 0;
    bool made = false;
  };
  struct Processed {
    vesklib::FromServerMessage answer;
    Claim claim;
    Binding binding;
  };
  using Step = std::expected<void, Refusal>;
  struct Http;

  MessageServer(Options options, std::string publicKey, std::string privateKey, std::unique_ptr<Store> store);
  int64_t Now() const;
  // Drops what expired, and bindings no proven poll used for bindingExpirySeconds.
  Status Purge();
  std::expected<Processed, Refusal> Process(const vesklib::ToServerMessage& request, const std::string& replyKey,
                                            const std::string& address, const HungUp& hungUp);
  // Refuses a poll whose time stamps lie outside the freshness window.
  Step CheckFresh(const vesklib::ToServerMessage& request) const;
  Step FileMessages(const vesklib::ToServerMessage& request, vesklib::FromServerMessage& answer);
  // The poll's lookup keys that it may collect under, leaving out bound keys
  // it does not prove (logged; refused when none is left); the keys it
  // proves go to binding. Refused on a short disk when one is new.
  std::expected<std::vector<std::string>, Refusal> ProvenKeys(const vesklib::ToServerMessage& request,
                                                              const std::vector<std::string>& identities,
                                                              const std::string& address, Binding& binding);
  std::expected<Claim, Refusal> Collect(const vesklib::ToServerMessage& request,
                                        const std::vector<std::string>& identities, const std::string& replyKey,
                                        const std::string& address, const HungUp& hungUp, Binding& binding);
  // Binds (or marks used) what the poll proved, within the caps; once.
  Step MakeBindings(Binding& binding, const std::string& address);
  Result<std::string> Seal(const vesklib::FromServerMessage& answer, const std::string& replyKey);
  void PurgeLoop();
  // Invitation steps, one each (invitations.cpp).
  Step HandleInvitation(const vesklib::Invitation& inv, const std::string& address,
                        vesklib::FromServerMessage& answer);
  Step PostInvitation(const vesklib::Invitation& inv, vesklib::Invitation& out);
  Step FetchInvitation(const vesklib::Invitation& inv, const std::string& address, vesklib::FromServerMessage& answer);
  Step PostAnswer(const vesklib::Invitation& inv, vesklib::Invitation& out);
  Step AskForAnswer(const vesklib::Invitation& inv, vesklib::FromServerMessage& answer);
  // True when the data folder's file system has room for a post.
  bool HasRoom() const;

  Options options_;
  std::string publicKey_;
  std::string privateKey_;  // wiped on destruction
  std::unique_ptr<Store> store_;
  Waiters waiters_;
  ReplayGuard replays_;
  RateLimiter requests_;
  RateLimiter invitationFetches_;

  std::unique_ptr<Http> http_;
  std::atomic<bool> stopping_{false};
  std::mutex purgeMu_;
  std::condition_variable purgeCv_;
};

// Writes one line to standard error behind the UTC date and time.
void Log(const std::string& line);

// Splits "host:port" ("[::1]:port" for IPv6); the port must be 0..65535.
Result<std::pair<std::string, int>> ParseListenAddress(std::string_view text);

}  // namespace vesk::server
