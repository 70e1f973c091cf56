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

#include "lib/asymcrypt.h"
#include "lib/keypair.h"
#include "lib/schema.h"
#include "lib/util/heap.h"
#include "server/flags.h"
#include "server/server.h"

int main(int argc, char** argv) {
  CLI::App app{"vesk-server: a message server for local use and tests"};
  std::string listen;
  vesk::server::Options options;
  vesk::server::AddFlags(app, listen, options);
  CLI11_PARSE(app, argc, argv);

  auto address = vesk::server::ParseListenAddress(listen);
  if (!address) {
    std::fprintf(stderr, "vesk-server: %s\n", address.error().text().c_str());
    return 1;
  }
  options.host = address->first;
  options.port = address->second;
  vesk::SilenceProtobufLogs();
  // Keys and signatures dated up to the window in our future open: the
  // window is how far apart the server lets clocks be, either way.
  vesk::SetClockAllowance(options.freshnessSeconds);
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
  // What clients' `server add` shows, for its operator to hand out.
  if (auto fp = vesk::KeyTextFingerprint((*server)->PublicKey()))
    vesk::server::Log("key fingerprint: " + *fp);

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
