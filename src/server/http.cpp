// The HTTP side of MessageServer: routes, limits applied before a request
// reaches the protocol, the listening socket and the purge thread.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include "lib/util/secure.h"
#include "server/http_library.h"
#include "server/server.h"

namespace vesk::server {

namespace {
constexpr int kListenBacklog = 512;
// Digests of accepted requests held at once; beyond it requests are refused
// (busy) rather than let memory grow. The per-address budget keeps one host
// far below it.
constexpr size_t kReplayCapacity = size_t{1} << 20;
}  // namespace

struct MessageServer::Http {
  httplib::Server svr;
  int listenFd = -1;
  std::thread purger;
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
  if (http_ && http_->purger.joinable()) http_->purger.join();
  Wipe(privateKey_);
}

Result<int> MessageServer::Bind() {
  if (http_) return Fail("server: already bound");
  http_ = std::make_unique<Http>();
  auto& svr = http_->svr;
  // Every held long poll occupies a thread; keep some free for everything else.
  size_t threads = options_.maxLongPolls + options_.workerThreads;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  svr.set_payload_max_length(options_.maxBodyBytes);
  svr.set_keep_alive_max_count(100);
  // The library's default would let a second server share the port.
  int* fdSlot = &http_->listenFd;
  svr.set_socket_options([fdSlot](int fd) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    *fdSlot = fd;
  });
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    switch (requests_.Take(req.remote_addr)) {
      case RateLimiter::Verdict::kAllowed:
        return httplib::Server::HandlerResponse::Unhandled;
      case RateLimiter::Verdict::kFirstRefusal:
        Log("too many requests from " + req.remote_addr + "; refusing them for now");
        break;
      case RateLimiter::Verdict::kRefused:
        break;
    }
    res.status = 429;
    res.set_header("Connection", "close");
    res.set_content("too many requests from this address; try again later\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  svr.Get("/id", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(IdDocument(), "application/json");
  });
  svr.Post("/msg", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    // Read piece by piece, so the size limit holds for chunked bodies too
    // and an oversized one is dropped as soon as it passes the limit.
    std::string body;
    bool tooLarge = false;
    bool whole = read([&](const char* data, size_t len) {
      if (len > options_.maxBodyBytes - body.size()) {
        tooLarge = true;
        return false;
      }
      body.append(data, len);
      return true;
    });
    // The library refuses a declared length over the limit before reading.
    if (!whole && req.has_header("Content-Length")) {
      const std::string declared = req.get_header_value("Content-Length");
      tooLarge = tooLarge || declared.size() > 20 || std::strtoull(declared.c_str(), nullptr, 10) > options_.maxBodyBytes;
    }
    if (tooLarge || !whole) {
      res.status = tooLarge ? 413 : 400;
      res.set_header("Connection", "close");
      res.set_content(tooLarge ? "request too large\n" : "bad request: body cut short\n", "text/plain");
      return;
    }
    Reply r = HandleMessage(body, req.remote_addr);
    res.status = r.status;
    res.set_content(std::move(r.body), r.contentType.c_str());
  });
  // The two paths exist; other methods on them are refused as such.
  auto notAllowed = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_content("method not allowed\n", "text/plain");
  };
  svr.Post("/id", notAllowed);
  svr.Get("/msg", notAllowed);
  svr.Put("/msg", notAllowed);
  svr.Put("/id", notAllowed);
  svr.Delete("/msg", notAllowed);
  svr.Delete("/id", notAllowed);
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    std::string text = res.status == 404   ? "not found"
                       : res.status == 413 ? "request too large"
                       : res.status == 405 ? "method not allowed"
                                           : "bad request";
    res.set_content(text + "\n", "text/plain");
  });
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("internal error\n", "text/plain");
  });

  int port = options_.port;
  if (port == 0) {
    port = svr.bind_to_any_port(options_.host);
    if (port < 0) return Fail("server: cannot listen on " + options_.host);
  } else if (!svr.bind_to_port(options_.host, port)) {
    return Fail("server: cannot listen on " + options_.host + ":" + std::to_string(port));
  }
  // The library listens with a tiny backlog; many clients at once need more.
  if (http_->listenFd >= 0) ::listen(http_->listenFd, kListenBacklog);
  return port;
}

Status MessageServer::Serve() {
  if (!http_) return Fail("server: not bound");
  http_->purger = std::thread([this] { PurgeLoop(); });
  if (!stopping_.load()) http_->svr.listen_after_bind();
  Stop();
  return {};
}

void MessageServer::Stop() {
  stopping_.store(true);
  waiters_.Close();
  {
    std::lock_guard lock(purgeMu_);
  }
  purgeCv_.notify_all();
  if (http_) http_->svr.stop();
}

void MessageServer::PurgeLoop() {
  std::unique_lock lock(purgeMu_);
  while (!stopping_.load()) {
    purgeCv_.wait_for(lock, std::chrono::seconds(60), [this] { return stopping_.load(); });
    if (stopping_.load()) break;
    (void)store_->Purge(Now());
  }
}

}  // namespace vesk::server
