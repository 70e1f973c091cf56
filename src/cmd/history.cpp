#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/log.h"
#include "cmd/output.h"
#include "lib/client/config.h"
#include "lib/client/history.h"
#include "lib/util/files.h"

namespace vesk::cmd {

namespace {

// A peer's text made safe for one terminal line: controls (C0, DEL, C1),
// bidirectional overrides and bytes that are not UTF-8 are shown as escapes,
// so a message can neither drive the terminal nor pose as another line.
std::string ForTerminal(std::string_view s) {
  std::string out;
  size_t i = 0;
  auto escape = [&](unsigned char c) { out += fmt::format("\\x{:02x}", c); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) escape(c);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    uint32_t cp = len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xc0) == 0x80;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    ok = ok && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10ffff)) &&
         !(cp >= 0xd800 && cp <= 0xdfff);
    if (!ok) {
      escape(c);
      ++i;
      continue;
    }
    const bool control = cp <= 0x9f || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) ||
                         cp == 0x2028 || cp == 0x2029;
    if (control) out += fmt::format("\\u{{{:04x}}}", cp);
    else out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// "YYYY/MM/DD HH:MM:SS" in local time, as the log lines show it.
std::string LocalTime(uint64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// A whole positive number, or nothing.
std::optional<int64_t> PositiveNumber(const std::string& text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return {};
  int64_t n = std::stoll(text);
  if (n <= 0) return {};
  return n;
}

// The plain copy that receiving wrote for a sealed copy "securefiles/<uuid>":
// "files/<uuid>_<name>"; empty when there is none (sent files, older rows).
std::string ReceivedCopy(const std::string& filesDir, const std::string& sealedCopy) {
  const std::string prefix = BaseName(sealedCopy) + "_";
  DIR* dir = ::opendir(filesDir.c_str());
  if (dir == nullptr) return {};
  std::string found;
  while (dirent* e = ::readdir(dir)) {
    if (std::string_view(e->d_name).starts_with(prefix)) {
      found = JoinPath(filesDir, e->d_name);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

void RunHistory(const Invocation& in) {
  const Args& args = in.args;
  const std::string& count = in.Str("count");
  const std::string& before = in.Str("before");
  client::Identity& me = RequireIdentity();
  if (args.empty()) Fatal("history needs the name of a contact: history <contact>");
  const std::string& name = args[0];
  auto n = PositiveNumber(count);
  if (!n) Fatalf("history: -n wants a whole number above 0, not \"{}\"", count);
  int64_t bound = 0;
  if (!before.empty()) {
    auto b = PositiveNumber(before);
    if (!b) Fatalf("history: --before wants a message number (#N) above 0, not \"{}\"", before);
    bound = *b;
  }

  client::PeerPtr peer = me.Peers.GetFromName(name);
  if (!peer) Fatalf("contact not found: {}", name);
  auto page = client::PeerLoadHistoryPage(*peer, *n, bound);
  if (!page) Fatal(page.error().text());

  const std::string shownName = ForTerminal(peer->Name);
  const std::string filesDir = JoinPath(JoinPath(client::GetConfig().StoragePath, me.Uuid), "files");
  bool unreadable = false;
  for (const auto& e : *page) {
    if (e.error) {
      std::fprintf(stderr, "message #%lld cannot be read: %s\n", static_cast<long long>(e.Id),
                   e.error->text().c_str());
      unreadable = true;
      continue;
    }
    const client::InternalUserMessage& m = e.message;
    const vesklib::ConversationStatus status = m.Status.value_or(vesklib::ConversationStatus{});
    // A sent message is dated when it was sent, a received one when it came
    // (the sender's clock is not ours to trust).
    const uint64_t when = m.Outbound ? status.sent() : status.received();
    if (JsonOutput()) {
      OrderedJson o = OrderedJson::object();
      o["id"] = e.Id;
      o["contact"] = peer->Name;
      o["direction"] = m.Outbound ? "out" : "in";
      o["time"] = JsonTime(when);
      o["text"] = m.Message;
      OrderedJson files = OrderedJson::array();
      for (const auto& sealed : m.FilePaths) {
        const std::string plain = m.Outbound ? "" : ReceivedCopy(filesDir, sealed);
        files.push_back(OrderedJson{{"sealed_copy", sealed}, {"received_copy", plain.empty() ? OrderedJson(nullptr) : OrderedJson(plain)}});
      }
      o["files"] = std::move(files);
      const bool acked = m.Outbound && !m.ServerDeliveryUuid.empty();
      o["server_ack"] = acked ? OrderedJson(m.ServerDeliveryUuid) : OrderedJson(nullptr);
      o["server_ack_time"] = acked ? JsonTime(m.ServerDeliveryTimestamp) : OrderedJson(nullptr);
      o["delivered"] = m.Outbound ? JsonTime(status.received()) : OrderedJson(nullptr);
      PrintJson(o);
      continue;
    }
    const std::string direction = m.Outbound ? "me > " + shownName : shownName + " > me";
    fmt::print("#{} {} {}: {}\n", e.Id, when ? LocalTime(when) : "(time unknown)", direction, ForTerminal(m.Message));
    for (const auto& sealed : m.FilePaths) {
      const std::string plain = m.Outbound ? "" : ReceivedCopy(filesDir, sealed);
      if (!plain.empty()) fmt::print("    file: {}\n", ForTerminal(plain));
      else fmt::print("    file (sealed copy): {}\n", ForTerminal(sealed));
    }
    if (m.Outbound && !m.ServerDeliveryUuid.empty())
      fmt::print("    server acknowledgement: {} {}\n", LocalTime(m.ServerDeliveryTimestamp),
                 ForTerminal(m.ServerDeliveryUuid));
    if (m.Outbound && status.received() != 0) fmt::print("    delivered: {}\n", LocalTime(status.received()));
  }
  std::fflush(stdout);
  if (unreadable) std::exit(1);
}

}  // namespace vesk::cmd
