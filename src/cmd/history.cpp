/*
 * Prints one page of the conversation with a contact, as text lines or as one JSON object per
 * message. RunHistory checks its arguments, loads the page, then works out for each sent message
 * whether a server took it, it still waits in the send queue, or it was not sent. For received
 * files it looks on disk for the plain copy beside the sealed one. A message that cannot be read
 * is reported on stderr and skipped; the rest is still printed, and the run then ends with status
 * 1.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/contacts.h"
#include "cmd/log.h"
#include "cmd/output.h"
#include "cmd/verified.h"
#include "lib/client/config.h"
#include "lib/client/filechunks.h"
#include "lib/client/history.h"
#include "lib/client/sendjobs.h"
#include "lib/util/files.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

namespace {

// A whole positive number, or nothing.
std::optional<int64_t> PositiveNumber(const std::string& text) {
  // At most 18 digits: the largest such number, 999999999999999999, still fits an int64_t, so
  // std::stoll cannot throw. Signs and spaces are refused too, while leading zeros pass: "007"
  // gives 7.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return {};
  int64_t n = std::stoll(text);
  // Only zero can be caught here, as a minus sign was refused above.
  if (n <= 0) return {};
  return n;
}

// The plain copy that receiving wrote for a sealed copy "securefiles/<uuid>":
// "files/<uuid>_<name>"; empty when there is none (sent files, older rows).
std::string ReceivedCopy(const std::string& filesDir, const std::string& sealedCopy) {
  // The underscore ends the uuid, so a longer name that merely begins the same does not match:
  // "securefiles/12ab" looks for "12ab_", which finds "12ab_photo.jpg" but not "12abc_photo.jpg".
  const std::string prefix = BaseName(sealedCopy) + "_";
  DIR* dir = ::opendir(filesDir.c_str());
  // A folder that cannot be opened counts as holding no copy; the caller then shows the sealed
  // one.
  if (dir == nullptr) return {};
  std::string found;
  while (dirent* e = ::readdir(dir)) {
    // The first match in directory order is taken.
    if (std::string_view(e->d_name).starts_with(prefix)) {
      found = JoinPath(filesDir, e->d_name);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// A file put together from chunks has its copy in the contact's own folder;
// one received before that, in "files" itself.
std::string ReceivedCopy(const client::Context& ctx, const client::Peer& peer, const std::string& sealedCopy) {
  // The contact's own folder is searched first, and the shared one only when that gives nothing.
  std::string found = ReceivedCopy(client::PlainCopyFolder(ctx.folders, peer), sealedCopy);
  return found.empty() ? ReceivedCopy(ctx.folders.files, sealedCopy) : found;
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
  // Stays 0 when --before is absent. PositiveNumber refuses 0, so a typed value can never be
  // mistaken for "no bound".
  int64_t bound = 0;
  if (!before.empty()) {
    auto b = PositiveNumber(before);
    if (!b) Fatalf("history: --before wants a message number (#N) above 0, not \"{}\"", before);
    bound = *b;
  }

  client::PeerPtr peer = me.Peers.GetFromName(name);
  if (!peer) ContactNotFound(me, name);
  WarnIfKeysChanged(*peer);
  // An error here means the whole page failed and ends the run; a single unreadable message comes
  // back as an entry carrying its own error.
  auto page = client::PeerLoadHistoryPage(RequireContext(), *peer, *n, bound);
  if (!page) Fatal(page.error().text());

  // Cleaned for the text lines only; the JSON objects carry peer->Name as it is.
  const std::string shownName = ForTerminalStrict(peer->Name);
  // A sent message no server acknowledged either waits in the send queue or
  // was refused for good; nothing unsent may look sent.
  const std::set<std::string> waiting = client::PendingMessageUuids(RequireContext().folders, peer->Uid).value_or(std::set<std::string>{});
  // A server may take a message without giving an id: the time it took it is
  // recorded all the same.
  auto taken = [](const client::InternalUserMessage& m) {
    return m.Outbound && (!m.ServerDeliveryUuid.empty() || m.ServerDeliveryTimestamp != 0);
  };
  // The state of a sent message, empty for a received one. The server's answer is tested first, so
  // a message that was taken shows as acknowledged even if its uuid is still among the waiting
  // ones.
  auto delivery = [&](const client::InternalUserMessage& m, const vesklib::ConversationStatus& status) -> std::string {
    if (!m.Outbound) return "";
    if (taken(m)) return "acknowledged";
    return waiting.contains(status.uuid()) ? "queued" : "not sent";
  };
  // Remembered instead of ending the run at once, so one bad message does not hide those after it.
  bool unreadable = false;
  for (const auto& e : *page) {
    if (e.error) {
      std::fprintf(stderr, "message #%lld cannot be read: %s\n", static_cast<long long>(e.Id),
                   e.error->text().c_str());
      unreadable = true;
      continue;
    }
    const client::InternalUserMessage& m = e.message;
    // A message stored without a status gets an empty one: its times are then 0 and its uuid is
    // empty, and the text output shows "(time unknown)".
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
        // Sent files have no received copy, so the folders are not searched for them and the JSON
        // field is null.
        const std::string plain = m.Outbound ? "" : ReceivedCopy(RequireContext(), *peer, sealed);
        files.push_back(OrderedJson{{"sealed_copy", sealed}, {"received_copy", plain.empty() ? OrderedJson(nullptr) : OrderedJson(plain)}});
      }
      o["files"] = std::move(files);
      const bool acked = taken(m);
      // The id and the time are separate because a server may give only the time: server_ack is
      // then null while server_ack_time is filled in. Both are null for a message no server took.
      o["server_ack"] = acked && !m.ServerDeliveryUuid.empty() ? OrderedJson(m.ServerDeliveryUuid) : OrderedJson(nullptr);
      o["server_ack_time"] = acked ? JsonTime(m.ServerDeliveryTimestamp) : OrderedJson(nullptr);
      // status.received() has two meanings: for a sent message it is the time of delivery,
      // reported here, and for a received one the time it came, already reported as "time".
      o["delivered"] = m.Outbound ? JsonTime(status.received()) : OrderedJson(nullptr);
      o["state"] = m.Outbound ? OrderedJson(delivery(m, status)) : OrderedJson(nullptr);
      PrintJson(o);
      continue;
    }
    const std::string direction = m.Outbound ? "me > " + shownName : shownName + " > me";
    fmt::print("#{} {} {}: {}\n", e.Id, when ? LocalTime(when) : "(time unknown)", direction, ForTerminalStrict(m.Message));
    for (const auto& sealed : m.FilePaths) {
      // The same search as for JSON; without a plain copy the line falls back to the sealed path
      // and says so.
      const std::string plain = m.Outbound ? "" : ReceivedCopy(RequireContext(), *peer, sealed);
      if (!plain.empty()) fmt::print("    file: {}\n", ForTerminalStrict(plain));
      else fmt::print("    file (sealed copy): {}\n", ForTerminalStrict(sealed));
    }
    // At most one of these lines appears. A received message gets none: taken() is false for it
    // and its state is empty, which matches neither "queued" nor "not sent".
    if (taken(m) && !m.ServerDeliveryUuid.empty())
      fmt::print("    server acknowledgement: {} {}\n", LocalTime(m.ServerDeliveryTimestamp),
                 ForTerminalStrict(m.ServerDeliveryUuid));
    else if (taken(m))
      fmt::print("    taken by the server: {} (it gave no acknowledgement id)\n", LocalTime(m.ServerDeliveryTimestamp));
    else if (const std::string state = delivery(m, status); state == "queued")
      fmt::print("    queued: no server has taken it yet (vesk queue retry posts it now)\n");
    else if (state == "not sent")
      fmt::print("    not sent: no server took it\n");
    if (m.Outbound && status.received() != 0) fmt::print("    delivered: {}\n", LocalTime(status.received()));
  }
  std::fflush(stdout);
  // Status 1 tells a script that the page is incomplete, though everything readable has been
  // printed.
  if (unreadable) std::exit(1);
}

}  // namespace vesk::cmd
