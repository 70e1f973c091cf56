// vesk-server --listen HOST:PORT --data DIR [--name N] [--description D]
//             [limits: see --help]
// Prints the port it listens on as the first line of standard output (the
// chosen one when PORT is 0), then serves until SIGTERM or SIGINT.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "lib/schema.h"
#include "lib/util/heap.h"
#include "server/server.h"

int main(int argc, char** argv) {
  CLI::App app{"vesk-server: a message server for local use and tests"};
  std::string listen;
  vesk::server::Options options;
  app.add_option("--listen", listen, "address to listen on, HOST:PORT (PORT 0: any free port)")->required();
  app.add_option("--data", options.dataDir, "folder for the key pair and the database")->required();
  app.add_option("--name", options.name, "name announced at /id")->capture_default_str();
  app.add_option("--description", options.description, "description announced at /id");
  app.add_option("--max-body", options.maxBodyBytes, "largest request body in bytes")->capture_default_str();
  app.add_option("--max-answer", options.maxAnswerBytes,
                 "largest poll answer in bytes (at least one message goes out; the rest waits for the next poll)")
      ->capture_default_str();
  app.add_option("--max-long-polls", options.maxLongPolls, "long polls held at once")->capture_default_str();
  app.add_option("--long-polls-per-key", options.longPollsPerKey, "long polls held at once for one lookup key")
      ->capture_default_str();
  app.add_option("--long-polls-per-address", options.longPollsPerAddress,
                 "long polls held at once from one client address")
      ->capture_default_str();
  app.add_option("--max-hold", options.maxHoldSeconds, "longest time a long poll is held, in seconds")
      ->capture_default_str();
  app.add_option("--freshness", options.freshnessSeconds,
                 "seconds a poll's time stamp may be off, either way; older, later and repeated requests are refused")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{86400}));
  app.add_option("--requests-per-minute", options.requestsPerMinute, "requests from one client address (0: no limit)")
      ->capture_default_str();
  app.add_option("--invitation-fetches-per-minute", options.invitationFetchesPerMinute,
                 "invitation fetches from one client address (0: no limit)")
      ->capture_default_str();
  app.add_option("--quota-messages", options.quotaMessages, "messages waiting for one lookup key (0: no limit)")
      ->capture_default_str();
  app.add_option("--quota-bytes", options.quotaBytes, "bytes waiting for one lookup key (0: no limit)")
      ->capture_default_str();
  app.add_option("--min-free-disk", options.minFreeDiskBytes,
                 "free bytes kept on the data disk: posts are refused below it, so polls still drain (0: none)")
      ->capture_default_str();
  app.add_option("--max-connections", options.maxConnections, "open connections at once")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{100000}));
  app.add_option("--connections-per-address", options.connectionsPerAddress,
                 "open connections from one client address")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{100000}));
  app.add_option("--request-timeout", options.requestTimeoutSeconds,
                 "seconds a client has to send a whole request, head and body; slower ones are cut off")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{3600}));
  app.add_option("--idle-timeout", options.idleTimeoutSeconds,
                 "seconds a connection may stay silent (a held long poll is not silent)")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{3600}));
  CLI11_PARSE(app, argc, argv);

  auto address = vesk::server::ParseListenAddress(listen);
  if (!address) {
    std::fprintf(stderr, "vesk-server: %s\n", address.error().text().c_str());
    return 1;
  }
  options.host = address->first;
  options.port = address->second;
  vesk::SilenceProtobufLogs();
  // Each request allocates and frees the same few hundred kilobytes of
  // OpenPGP buffers on a worker thread: keep them instead of unmapping them.
  vesk::KeepFreedMemory(size_t{64} << 20, size_t{128} << 20);
  mallopt(M_ARENA_MAX, 4);

  // Signals are taken by one thread with sigwait, so no handler runs inside
  // the server's own code; every other thread inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = vesk::server::MessageServer::Open(options);
  if (!server) {
    std::fprintf(stderr, "vesk-server: %s\n", server.error().text().c_str());
    return 1;
  }
  auto port = (*server)->Bind();
  if (!port) {
    std::fprintf(stderr, "vesk-server: %s\n", port.error().text().c_str());
    return 1;
  }
  std::printf("%d\n", *port);
  std::fflush(stdout);

  std::atomic<bool> done{false};
  vesk::server::MessageServer* srv = server->get();
  std::thread signalWaiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // Stop until Serve has really returned: a stop that lands before the
    // listening loop starts would otherwise be missed.
    while (!done.load()) {
      srv->Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  auto st = srv->Serve();
  done.store(true);
  // Unblock the signal thread if Serve ended on its own.
  pthread_kill(signalWaiter.native_handle(), SIGTERM);
  signalWaiter.join();
  if (!st) {
    std::fprintf(stderr, "vesk-server: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}
