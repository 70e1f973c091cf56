// The HTTP side of MessageServer: routes, limits applied before a request
// reaches the protocol, the listening socket, the request deadline and the
// purge thread.
//
// Connections live in the HTTP library's event loop (epoll), so a client
// that sends slowly costs a socket and a little memory, never a thread. A
// whole request body goes to a worker (opening and sealing take
// milliseconds; a long poll holds its worker until it is answered) while
// the connection is suspended; the worker's answer resumes it.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <set>

#include "lib/util/fd.h"
#include "lib/util/secure.h"
#include "server/server.h"

namespace vesk::server {

namespace {
constexpr int kListenBacklog = 512;
// Digests of accepted requests held at once; beyond it requests are refused
// (busy) rather than let memory grow. The per-address budget keeps one host
// far below it.
constexpr size_t kReplayCapacity = size_t{1} << 20;
// Threads running the event loop; the work itself is done by the workers.
constexpr unsigned kEventThreads = 2;

using Clock = std::chrono::steady_clock;

// Runs jobs on up to `limit` threads, started as they are needed. Once
// closed it takes no more jobs and Drain waits for those taken.
class Workers {
 public:
  explicit Workers(size_t limit) : limit_(std::max<size_t>(limit, 1)) {}
  ~Workers() {
    Close();
    Drain();
    for (auto& t : threads_) t.join();
  }

  bool Submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    ++pending_;
    if (idle_ == 0 && threads_.size() < limit_) threads_.emplace_back([this] { Run(); });
    cv_.notify_one();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Waits until every job taken has run to its end.
  void Drain() {
    std::unique_lock lock(mu_);
    doneCv_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return !jobs_.empty() || (closed_ && pending_ == 0); });
      --idle_;
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      if (--pending_ == 0) {
        doneCv_.notify_all();
        if (closed_) cv_.notify_all();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, doneCv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t limit_;
  size_t idle_ = 0;
  size_t pending_ = 0;
  bool closed_ = false;
};

// One open connection, for the request deadline: while a request is being
// received (from the connection's start, or the end of its last answer,
// until the whole body is in) it must be in by `deadline`.
struct Connection {
  MHD_socket fd = MHD_INVALID_SOCKET;
  Clock::time_point deadline;
  bool receiving = true;
};

// A request body in memory reserved once, for its declared length or else
// the body limit: pages are taken only as they are written and never copied
// to grow, so a body costs what it holds plus a page, and all of it goes back
// to the system when the request ends.
class Body {
 public:
  Body() = default;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body() { Release(); }

  // Sets the most the body may hold; before the first Append.
  void Limit(size_t limit) { limit_ = limit; }
  // False when n more octets would pass the limit, or no memory is left.
  bool Append(const char* data, size_t n) {
    if (n > limit_ - size_) return false;
    if (!base_) {
      const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
      mapped_ = std::max<size_t>((limit_ + page - 1) / page * page, page);
      void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) {
        mapped_ = 0;
        return false;
      }
      base_ = static_cast<char*>(p);
    }
    std::memcpy(base_ + size_, data, n);
    size_ += n;
    return true;
  }
  size_t size() const { return size_; }
  std::string_view view() const { return base_ ? std::string_view(base_, size_) : std::string_view(); }
  void Release() {
    if (base_) ::munmap(base_, mapped_);
    base_ = nullptr;
    size_ = mapped_ = 0;
  }

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
  size_t limit_ = 0;
};

// One request as it goes through the access handler's calls.
struct Request {
  enum class Phase { kReceiving, kWorking, kAnswered };
  Phase phase = Phase::kReceiving;
  std::string address;
  Body body;
  Reply reply;  // written by the worker before it resumes the connection
  bool counted = false;  // among the answers a stop waits for
};

Reply Text(int status, std::string text, RefusalKind kind = RefusalKind::kRefused, int64_t retryAfter = 0) {
  return Reply::Refused(Refusal{status, std::move(text), kind, retryAfter});
}

std::string AddressOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "";
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  return text;
}

// The declared body length when it is over limit; a length the library
// accepted is digits only.
bool DeclaredOver(MHD_Connection* c, size_t limit) {
  const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (!v) return false;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
  return ec == std::errc::result_out_of_range || (ec == std::errc() && n > limit);
}

// The most a body may hold: its declared length, else (chunked) the limit.
size_t BodyRoom(MHD_Connection* c, size_t limit) {
  const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  uint64_t n = 0;
  if (!v || std::from_chars(v, v + std::strlen(v), n).ec != std::errc()) return limit;
  return static_cast<size_t>(std::min<uint64_t>(n, limit));
}

// Sends r, dated `now` by the server's clock.
MHD_Result Send(MHD_Connection* c, const Reply& r, bool close, int64_t now) {
  MHD_Response* res =
      MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!res) return MHD_NO;
  if (!r.contentType.empty()) MHD_add_response_header(res, MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType.c_str());
  MHD_add_response_header(res, MHD_HTTP_HEADER_DATE, HttpDate(now).c_str());
  if (r.refusal) MHD_add_response_header(res, "Vesk-Refusal", std::string(RefusalKindName(*r.refusal)).c_str());
  if (r.retryAfter > 0)
    MHD_add_response_header(res, MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(r.retryAfter).c_str());
  if (close) MHD_add_response_header(res, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result ok = MHD_queue_response(c, r.status, res);
  MHD_destroy_response(res);
  return ok;
}

// True once the client has closed its end or the connection broke. Its
// request is in whole, so what may still be readable is its next one, left
// in place for the event loop.
bool ClientHungUp(MHD_socket fd) {
  if (fd == MHD_INVALID_SOCKET) return false;
  char next;
  ssize_t n = ::recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Writes a 413 straight to the connection's socket; nothing else is being
// written to it while its body is still coming in.
void RefuseMidBody(MHD_Connection* c, int64_t now) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!info) return;
  const std::string answer = "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                             "Date: " + HttpDate(now) + "\r\nVesk-Refusal: " +
                             std::string(RefusalKindName(RefusalKind::kTooLarge)) +
                             "\r\nContent-Length: 18\r\n\r\nrequest too large\n";
  (void)::send(info->connect_fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::shutdown(info->connect_fd, SHUT_WR);
}

}  // namespace

struct MessageServer::Http {
  explicit Http(size_t workers) : workers(workers) {}

  MHD_Daemon* daemon = nullptr;
  Fd listenFd;  // until the daemon takes it, which closes it when stopped
  Workers workers;
  std::thread purger;
  std::mutex connMu;
  std::set<Connection*> connections;  // under connMu
  // Requests handed to a worker whose answer is not yet sent.
  std::atomic<size_t> answering{0};

  static MHD_Result OnHead(MessageServer* self, MHD_Connection* c, const char* url, const char* method, Request& req);
  static MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                              const char* upload, size_t* uploadSize, void** slot);
  static void OnCompleted(void* cls, MHD_Connection* c, void** slot, MHD_RequestTerminationCode);
  static void OnConnection(void* cls, MHD_Connection* c, void** socketSlot, MHD_ConnectionNotificationCode code);
};

MessageServer::MessageServer(Options options, std::string publicKey, std::string privateKey,
                             std::unique_ptr<Store> store)
    : options_(std::move(options)),
      publicKey_(std::move(publicKey)),
      privateKey_(std::move(privateKey)),
      store_(std::move(store)),
      waiters_(options_.maxLongPolls, options_.longPollsPerKey, options_.longPollsPerAddress),
      // A poll stays fresh until its time stamp is a window old, and may
      // come a window early: twice the window covers both.
      replays_(2 * options_.freshnessSeconds + 1, kReplayCapacity),
      requests_(options_.requestsPerMinute),
      invitationFetches_(options_.invitationFetchesPerMinute) {}

MessageServer::~MessageServer() {
  Stop();
  if (http_) {
    if (http_->purger.joinable()) http_->purger.join();
    http_->listenFd.reset();  // a socket no daemon took
  }
  Wipe(privateKey_);
}

Result<int> MessageServer::Bind() {
  if (http_) return Fail("server: already bound");
  // Every held long poll occupies a worker; keep some free for everything else.
  http_ = std::make_unique<Http>(options_.maxLongPolls + options_.workerThreads);

  const std::string where = options_.host + ":" + std::to_string(options_.port);
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, options_.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(options_.port));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, options_.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(options_.port));
    len = sizeof(sockaddr_in6);
  } else {
    return Fail("server: cannot listen on " + where + ": not a numeric address");
  }
  Fd sock(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return Fail("server: cannot listen on " + where);
  int yes = 1;
  setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(sock.get(), kListenBacklog) != 0)
    return Fail("server: cannot listen on " + where);
  http_->listenFd = std::move(sock);
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof(bound);
  getsockname(http_->listenFd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLen);
  return ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
}

// The first call for a request, its head complete: the address's budget,
// the route, and a declared length over the limit.
MHD_Result MessageServer::Http::OnHead(MessageServer* self, MHD_Connection* c, const char* url, const char* method,
                                       Request& req) {
  const Options& o = self->options_;
  const int64_t now = self->Now();
  int64_t retryAfter = 0;
  switch (self->requests_.Take(req.address, &retryAfter)) {
    case RateLimiter::Verdict::kAllowed:
      break;
    case RateLimiter::Verdict::kFirstRefusal:
      Log("too many requests from " + req.address + "; refusing them for now");
      [[fallthrough]];
    case RateLimiter::Verdict::kRefused:
      return Send(c,
                  Text(429, "too many requests from this address; try again later", RefusalKind::kRateLimited,
                       retryAfter),
                  true, now);
  }
  const std::string_view path(url), verb(method);
  const bool get = verb == MHD_HTTP_METHOD_GET || verb == MHD_HTTP_METHOD_HEAD;
  if (path == "/id") {
    if (!get) return Send(c, Text(405, "method not allowed"), false, now);
    return Send(c, Reply{200, "application/json", self->IdDocument(), std::nullopt, 0}, false, now);
  }
  if (path != "/msg") return Send(c, Text(404, "not found"), false, now);
  if (verb != MHD_HTTP_METHOD_POST) return Send(c, Text(405, "method not allowed"), false, now);
  // A declared length over the limit is refused before any of it is read.
  if (DeclaredOver(c, o.maxBodyBytes))
    return Send(c, Text(413, "request too large", RefusalKind::kTooLarge), true, now);
  req.body.Limit(BodyRoom(c, o.maxBodyBytes));
  return MHD_YES;
}

MHD_Result MessageServer::Http::OnRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                                          const char*, const char* upload, size_t* uploadSize, void** slot) {
  auto* self = static_cast<MessageServer*>(cls);
  auto* req = static_cast<Request*>(*slot);
  if (!req) {
    req = new Request;
    *slot = req;
    req->address = AddressOf(c);
    return Http::OnHead(self, c, url, method, *req);
  }

  switch (req->phase) {
    case Request::Phase::kReceiving: {
      if (*uploadSize > 0) {
        if (!req->body.Append(upload, *uploadSize)) {
          // Chunked and over the limit: refuse now and read no more.
          // This library version queues no answer while a body is being
          // handed over, so the refusal is written to the socket here and
          // the connection dropped.
          RefuseMidBody(c, self->Now());
          return MHD_NO;
        }
        *uploadSize = 0;
        return MHD_YES;
      }
      // The whole body is in: the deadline no longer applies, and the work
      // goes to a worker while the connection waits without a thread.
      const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
      if (auto* conn = info ? static_cast<Connection*>(info->socket_context) : nullptr) {
        std::lock_guard lock(self->http_->connMu);
        conn->receiving = false;
      }
      req->phase = Request::Phase::kWorking;
      req->counted = true;
      ++self->http_->answering;
      // A suspended connection stays open, so its descriptor is ours to look at.
      const MHD_ConnectionInfo* fdInfo = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      const MHD_socket fd = fdInfo ? fdInfo->connect_fd : MHD_INVALID_SOCKET;
      MHD_suspend_connection(c);
      if (!self->http_->workers.Submit([self, c, req, fd] {
            req->reply = self->HandleMessage(req->body.view(), req->address, [fd] { return ClientHungUp(fd); });
            req->body.Release();
            MHD_resume_connection(c);
          })) {
        req->reply = Text(503, "server stopping", RefusalKind::kFull);
        MHD_resume_connection(c);
      }
      return MHD_YES;
    }
    case Request::Phase::kWorking:
      req->phase = Request::Phase::kAnswered;
      return Send(c, req->reply, req->reply.status == 503, self->Now());
    case Request::Phase::kAnswered:
      // The answer is queued; nothing more is read.
      *uploadSize = 0;
      return MHD_YES;
  }
  return MHD_NO;
}

void MessageServer::Http::OnCompleted(void* cls, MHD_Connection* c, void** slot, MHD_RequestTerminationCode) {
  auto* self = static_cast<MessageServer*>(cls);
  auto* req = static_cast<Request*>(*slot);
  if (req && req->counted) --self->http_->answering;
  delete req;
  *slot = nullptr;
  // A kept-alive connection starts receiving its next request.
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (auto* conn = info ? static_cast<Connection*>(info->socket_context) : nullptr) {
    std::lock_guard lock(self->http_->connMu);
    conn->receiving = true;
    conn->deadline = Clock::now() + std::chrono::seconds(self->options_.requestTimeoutSeconds);
  }
}

void MessageServer::Http::OnConnection(void* cls, MHD_Connection* c, void** socketSlot,
                                       MHD_ConnectionNotificationCode code) {
  auto* self = static_cast<MessageServer*>(cls);
  std::lock_guard lock(self->http_->connMu);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* conn = new Connection;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    conn->fd = info ? info->connect_fd : MHD_INVALID_SOCKET;
    conn->deadline = Clock::now() + std::chrono::seconds(self->options_.requestTimeoutSeconds);
    self->http_->connections.insert(conn);
    *socketSlot = conn;
  } else {
    // The socket is closed after this returns, so the sweep never shuts
    // down a descriptor that has been handed to someone else.
    auto* conn = static_cast<Connection*>(*socketSlot);
    self->http_->connections.erase(conn);
    delete conn;
    *socketSlot = nullptr;
  }
}

Status MessageServer::Serve() {
  if (!http_) return Fail("server: not bound");
  if (http_->daemon) return Fail("server: already serving");
  http_->purger = std::thread([this] { PurgeLoop(); });
  if (!stopping_.load()) {
    // Every answer is dated by Send, from the server's clock; the library's
    // own Date would come twice on some answers (a refusal before the body).
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_SUPPRESS_DATE_NO_CLOCK;
    http_->daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Http::OnRequest, this, MHD_OPTION_LISTEN_SOCKET, http_->listenFd.get(),
        MHD_OPTION_THREAD_POOL_SIZE, kEventThreads, MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(options_.maxConnections), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        static_cast<unsigned>(options_.connectionsPerAddress), MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(options_.idleTimeoutSeconds), MHD_OPTION_NOTIFY_COMPLETED, &Http::OnCompleted, this,
        MHD_OPTION_NOTIFY_CONNECTION, &Http::OnConnection, this,
        MHD_OPTION_END);
    if (!http_->daemon) {
      Stop();
      return Fail("server: cannot start the HTTP layer");
    }
    (void)http_->listenFd.release();
  }
  {
    // Sweep connections whose request is overdue until stopped. Shutting
    // the socket down makes the event loop see its end and close it.
    std::unique_lock lock(purgeMu_);
    while (!stopping_.load()) {
      purgeCv_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stopping_.load(); });
      auto now = Clock::now();
      std::lock_guard connLock(http_->connMu);
      for (Connection* conn : http_->connections)
        if (conn->receiving && conn->deadline <= now && conn->fd != MHD_INVALID_SOCKET)
          ::shutdown(conn->fd, SHUT_RDWR);
    }
  }
  // Held polls were woken by Stop; let every worker answer, then close.
  http_->workers.Close();
  http_->workers.Drain();
  // And let the event loop send what they answered (a client that does not
  // read its answer is not waited for long).
  for (int i = 0; i < 500 && http_->answering.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (http_->daemon) {
    MHD_stop_daemon(http_->daemon);
  }
  return {};
}

void MessageServer::Stop() {
  stopping_.store(true);
  waiters_.Close();
  {
    std::lock_guard lock(purgeMu_);
  }
  purgeCv_.notify_all();
}

void MessageServer::PurgeLoop() {
  std::unique_lock lock(purgeMu_);
  while (!stopping_.load()) {
    purgeCv_.wait_for(lock, std::chrono::seconds(60), [this] { return stopping_.load(); });
    if (stopping_.load()) break;
    (void)Purge();
  }
}

}  // namespace vesk::server
