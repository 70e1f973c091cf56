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

Output::Output(client::Identity& id) : id_(id) {}

void Output::Received(const std::string& line) {
  if (!JsonOutput()) {
    // Lines carry the sender's name and text as received.
    std::printf("%s\n", ForTerminal(line, TerminalLines::kMany).c_str());
    return;
  }
  // The line is "<name> > <text>"; a name may hold " > " itself, so the
  // longest contact name that starts the line is the sender.
  std::string contact;
  for (const auto& p : id_.Peers.GetPeers())
    if (p->Name.size() > contact.size() && line.starts_with(p->Name + " > ")) contact = p->Name;
  OrderedJson o = OrderedJson::object();
  o["type"] = "message";
  o["contact"] = contact;
  o["text"] = contact.empty() ? line : line.substr(contact.size() + 3);
  PrintJson(o);
}

}  // namespace vesk::cmd
