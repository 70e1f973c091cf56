/*
 * Declares the server's command line by binding each flag to a variable that CLI11 fills when the
 * caller parses. Nothing is parsed here: the function only registers names, help texts, defaults
 * and ranges. Since the bindings are references, listen and options must outlive the parse, and
 * options must already hold its defaults, because capture_default_str reads them at registration.
 * A value outside a CLI::Range fails the parse, before it can reach the server.
 */
#include "server/flags.h"

namespace vesk::server {

void AddFlags(CLI::App& app, std::string& listen, Options& options) {
  // Stored as raw text; splitting it into options.host and options.port is left to the caller.
  app.add_option("--listen", listen, "address to listen on, HOST:PORT (PORT 0: any free port)")
      ->type_name("host:port")
      ->required();
  app.add_option("--data", options.dataDir, "folder for the key pair and the database")
      ->type_name("folder")
      ->required();
  app.add_option("--name", options.name, "name announced at /id")->type_name("text")->capture_default_str();
  app.add_option("--description", options.description, "description announced at /id")->type_name("text");
  // Applied twice in http.cpp: a larger declared length is refused before the body is read, and a
  // chunked body as soon as it passes the limit.
  app.add_option("--max-body", options.maxBodyBytes, "largest request body in bytes")
      ->type_name("bytes")
      ->capture_default_str();
  app.add_option("--max-answer", options.maxAnswerBytes,
                 "largest poll answer in bytes (at least one message goes out; the rest waits for the next poll)")
      ->type_name("bytes")
      ->capture_default_str();
  // Each held poll occupies a worker thread, and Bind adds this number to workerThreads for the
  // pool's limit, so raising it also raises how many threads may be started.
  app.add_option("--max-long-polls", options.maxLongPolls, "long polls held at once")
      ->type_name("n")
      ->capture_default_str();
  app.add_option("--long-polls-per-key", options.longPollsPerKey, "long polls held at once for one lookup key")
      ->type_name("n")
      ->capture_default_str();
  app.add_option("--long-polls-per-address", options.longPollsPerAddress,
                 "long polls held at once from one client address")
      ->type_name("n")
      ->capture_default_str();
  app.add_option("--max-hold", options.maxHoldSeconds, "longest time a long poll is held, in seconds")
      ->type_name("seconds")
      ->capture_default_str();
  // The replay guard is built with twice this value plus one, so 300 gives 601: a poll may be
  // dated a window early and stays fresh until a window late. A larger value therefore makes the
  // server remember requests for longer.
  app.add_option("--freshness", options.freshnessSeconds,
                 "seconds a request's date (its signature's, a poll's time stamp) may be off from the server's clock, "
                 "either way; requests dated beyond it are refused, as are posts and polls repeated within it")
      ->type_name("seconds")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{86400}));
  // Charged in OnHead before the path is looked at, so requests for /id and for unknown paths
  // count too.
  app.add_option("--requests-per-minute", options.requestsPerMinute, "requests from one client address (0: no limit)")
      ->type_name("n")
      ->capture_default_str();
  // Counted by a limiter of its own, next to the general one for requests.
  app.add_option("--invitation-fetches-per-minute", options.invitationFetchesPerMinute,
                 "invitation fetches from one client address (0: no limit)")
      ->type_name("n")
      ->capture_default_str();
  app.add_option("--quota-messages", options.quotaMessages, "messages waiting for one lookup key (0: no limit)")
      ->type_name("n")
      ->capture_default_str();
  app.add_option("--quota-bytes", options.quotaBytes, "bytes waiting for one lookup key (0: no limit)")
      ->type_name("bytes")
      ->capture_default_str();
  app.add_option("--min-free-disk", options.minFreeDiskBytes,
                 "free bytes kept on the data disk: posts and new lookup key bindings are refused below it, so "
                 "polls still drain (0: none)")
      ->type_name("bytes")
      ->capture_default_str();
  app.add_option("--max-poll-keys", options.maxPollKeys, "lookup keys one poll may name; a poll naming more gets 400")
      ->type_name("n")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{1000000}));
  app.add_option("--bindings-per-address", options.bindingsPerAddress,
                 "lookup keys bound to their owner's proof from one client address; beyond it a new one gets 429 "
                 "(0: no limit)")
      ->type_name("n")
      ->capture_default_str();
  app.add_option("--max-bindings", options.maxBindings,
                 "lookup keys bound to their owner's proof in all; beyond it a new one gets 507 (0: no limit)")
      ->type_name("n")
      ->capture_default_str();
  // The first factor is 64-bit because the upper bound, 3153600000 seconds, does not fit a 32-bit
  // int.
  app.add_option("--binding-expiry", options.bindingExpirySeconds,
                 "seconds a bound lookup key stays bound without a proven poll; then it is served as a key never "
                 "proven until its owner proves it again")
      ->type_name("seconds")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{86400}, int64_t{100} * 365 * 86400));
  // Serve casts this and the per-address limit to unsigned for the HTTP library; the ranges keep
  // both casts lossless and rule out zero.
  app.add_option("--max-connections", options.maxConnections, "open connections at once")
      ->type_name("n")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{100000}));
  app.add_option("--connections-per-address", options.connectionsPerAddress,
                 "open connections from one client address")
      ->type_name("n")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{100000}));
  // The deadline runs from the connection's start or the end of its last answer until the body is
  // in. Serve looks for overdue connections about every 500 ms, so a cut can come that much late.
  app.add_option("--request-timeout", options.requestTimeoutSeconds,
                 "seconds a client has to send a whole request, head and body; slower ones are cut off")
      ->type_name("seconds")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{3600}));
  // Enforced by the HTTP library rather than by the sweep in Serve, and separate from the request
  // deadline: a client that keeps sending slowly passes this one but still meets the other.
  app.add_option("--idle-timeout", options.idleTimeoutSeconds,
                 "seconds a connection may stay silent (a held long poll is not silent)")
      ->type_name("seconds")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{3600}));
}

}  // namespace vesk::server
