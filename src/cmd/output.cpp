#include "cmd/output.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "lib/qr.h"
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
    // Where each file went, under the line, as history shows it.
    for (const auto& f : m.files) std::printf("    file: %s\n", ForTerminal(f).c_str());
    return;
  }
  OrderedJson o = OrderedJson::object();
  o["type"] = "message";
  o["contact"] = m.contact;
  o["text"] = m.text;
  o["files"] = m.files;
  PrintJson(o);
}

std::string LocalTime(uint64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

std::optional<std::string> TerminalQr(const std::string& text) {
  auto symbol = EncodeQrSymbol(ToBytes(text));
  if (!symbol) return std::nullopt;
  const int w = symbol->width;
  // Light outside the symbol: the quiet zone readers need.
  auto dark = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < w && y < w && symbol->modules[static_cast<size_t>(y * w + x)] != 0;
  };
  std::string out;
  const int q = kQrQuietZone;
  // Two rows of modules per line: the upper half block is the upper row.
  for (int y = -q; y < w + q; y += 2) {
    out += "\033[40;97m";
    for (int x = -q; x < w + q; ++x) {
      const bool top = !dark(x, y), bottom = !dark(x, y + 1) && y + 1 < w + q;
      out += top ? (bottom ? "\u2588" : "\u2580") : (bottom ? "\u2584" : " ");
    }
    out += "\033[0m\n";
  }
  return out;
}

void PrintNewContact(const std::string& name) {
  if (JsonOutput()) {
    OrderedJson o = OrderedJson::object();
    o["type"] = "contact";
    o["contact"] = name;
    o["text"] = nullptr;
    o["files"] = OrderedJson::array();
    PrintJson(o);
    return;
  }
  const std::string shown = ForTerminal(name);
  // Quoted as the shell needs it, so the advice can be typed as it stands.
  bool plain = !shown.empty();
  for (char c : shown) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.');
  std::string word = shown;
  if (!plain) {
    word = "'";
    for (char c : shown) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    word += "'";
  }
  // Standard output carries the received messages and files only.
  std::fprintf(stderr, "%s is now a contact: send with vesk send %s <message>\n", shown.c_str(), word.c_str());
}

}  // namespace vesk::cmd
