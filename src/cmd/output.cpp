#include "cmd/output.h"

#include <cstdio>
#include <ctime>

#include "lib/util/sanitize.h"

namespace vesk::cmd {

namespace {
bool jsonOutput = false;
}  // namespace

void SetJsonOutput(bool on) { jsonOutput = on; }
bool JsonOutput() { return jsonOutput; }

void PrintJson(const OrderedJson& obj) {
  const std::string line = obj.dump(-1, ' ', true, OrderedJson::error_handler_t::replace);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

OrderedJson JsonTime(uint64_t seconds) {
  if (seconds == 0) return nullptr;
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return nullptr;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void PrintServerJson(const client::Server& s) {
  OrderedJson o = OrderedJson::object();
  o["name"] = s.Name;
  o["url"] = s.Url;
  o["uid"] = s.GetUid();
  o["public_key"] = s.PublicKey.empty() ? OrderedJson(nullptr) : OrderedJson(s.PublicKey);
  PrintJson(o);
}

void PrintReceived(const client::helpers::ReceivedLine& m) {
  if (!JsonOutput()) {
    // Lines carry the sender's name and text as received.
    std::printf("%s\n", ForTerminal(m.Line(), TerminalLines::kMany).c_str());
    return;
  }
  OrderedJson o = OrderedJson::object();
  o["type"] = "message";
  o["contact"] = m.contact;
  o["text"] = m.text;
  o["files"] = m.files;
  PrintJson(o);
}

}  // namespace vesk::cmd
