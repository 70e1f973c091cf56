/*
 * Lists what is still under way with each contact, and retries or drops a contact's queued
 * messages. RunQueue goes over one loaded contact list three times: messages waiting to be posted,
 * files arriving in chunks, then unfinished invitations. Each entry becomes a plain line or, with
 * JSON output, an object whose "type" tells the three apart. RunQueueRetry and RunQueueDrop share
 * queueOf, which turns the first argument into a contact and the folders to work in.
 */
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/contacts.h"
#include "cmd/log.h"
#include "cmd/output.h"
#include "cmd/progress.h"
#include "lib/client/filechunks.h"
#include "lib/client/mempass.h"
#include "cmd/send.h"
#include "lib/client/config.h"
#include "lib/client/internalusermessage.h"
#include "lib/client/messagestorage.h"
#include "lib/client/sendjobs.h"
#include "lib/util/files.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

namespace {

// Incoming files named per contact: naming one opens a chunk (a key
// derivation), and a contact can leave any number incomplete.
constexpr size_t kIncomingNamed = 10;

// The contact named in args[0] and the identity's folders.
std::pair<client::PeerPtr, client::Folders> queueOf(const Args& args, const char* verb) {
  client::Identity& me = RequireIdentity();
  if (args.empty()) Fatalf("queue {} needs the name of a contact: {} <name>", verb, verb);
  client::PeerPtr peer = me.Peers.GetActiveFromName(args[0]);
  if (!peer) ContactNotFound(me, args[0]);
  return {peer, RequireContext().folders};
}

}  // namespace

// Every contact's messages waiting to be posted: when each was written, its
// first words (a file's name for a file), and the attempts so far.
void RunQueue(const Invocation&) {
  const client::Context& ctx = RequireContext();
  client::Identity& me = ctx.me;
  auto pass = client::GetConfig().GetMemPass();
  // Without a stored password the listing goes on with an empty one: a message whose text is not
  // found is still listed, with its time and attempts.
  std::string password = pass ? std::move(*pass) : std::string();
  size_t total = 0;
  const auto contacts = LoadContacts(me);
  for (const auto& peer : contacts) {
    auto jobs = client::QueuedUserMessages(ctx.folders, peer->Uid);
    if (!jobs) Fatal(jobs.error().text());
    if (jobs->empty()) continue;
    total += jobs->size();
    if (!JsonOutput()) fmt::print("{}: {} message(s) waiting\n", ForTerminal(peer->Name), jobs->size());
    for (const auto& job : *jobs) {
      int64_t attempts = 0;
      // Retries holds several counts, shown as one sum: {2, 1} reads as 3 attempts.
      for (int64_t r : job.Retries) attempts += r;
      // The time of queueing serves until a stored copy with a nonzero sent time replaces it.
      uint64_t written = static_cast<uint64_t>(job.InsertedAt.unix);
      std::string text;
      if (auto found = client::FindMessageByUuid(ctx, *peer, client::QueuedMessageUuid(job), password)) {
        auto m = client::DbMessageToInternalUserMessage(found->DbId, found->DbFile, found->Message);
        if (m.Status && m.Status->sent() != 0) written = m.Status->sent();
        text = m.Message;
      }
      // A chunk of a file: "msg_<uuid>.<index>".
      const std::string base = BaseName(job.File);
      // The index counts from 0, so a name ending in ".2" reads "(chunk 3)". An empty text gets no
      // suffix, or the "(stored copy not found)" fallback below would not apply.
      if (const auto dot = base.find('.'); dot != std::string::npos && !text.empty())
        text += " (chunk " + std::to_string(std::strtoul(base.c_str() + dot + 1, nullptr, 10) + 1) + ")";
      if (JsonOutput()) {
        OrderedJson o = OrderedJson::object();
        o["type"] = "message";
        o["contact"] = peer->Name;
        o["time"] = JsonTime(written);
        o["text"] = text;
        o["attempts"] = attempts;
        PrintJson(o);
        continue;
      }
      // A line each, cut to its first words.
      std::string shown = ForTerminal(text.empty() ? "(stored copy not found)" : text);
      // A size of 61 becomes 57 plus three dots, 60 again; exactly 60 stays whole.
      if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
      fmt::print("  {}  {}  ({} attempt(s))\n", LocalTime(written), shown, attempts);
    }
  }
  // The message lookups above were the last use of this password; the files below are opened with
  // each contact's own.
  Wipe(password);
  // The total counts queued messages only, so incoming files and invitations may still be listed
  // after this line.
  if (total == 0 && !JsonOutput()) fmt::print("No message waits to be posted.\n");
  // Files arriving in chunks, not all in yet.
  for (const auto& peer : contacts) {
    if (!FileExists(ctx.folders.ContactChunks(peer->Uid))) continue;
    auto pw = peer->GetDbPassword();
    if (!pw) continue;
    client::WipedString dbPassword(std::move(*pw));
    // The limit is on names, not on entries: the list can be longer than kIncomingNamed, and the
    // loop below handles the rest.
    const auto incoming = client::IncompleteFiles(ctx.folders, *peer, dbPassword.str(), {.named = kIncomingNamed});
    for (size_t i = 0; i < incoming.size(); ++i) {
      const auto& f = incoming[i];
      if (JsonOutput()) {
        OrderedJson o = OrderedJson::object();
        o["type"] = "file";
        o["contact"] = peer->Name;
        o["time"] = JsonTime(static_cast<uint64_t>(f.last));
        // Past the limit the name was not looked up: null keeps that apart from a name that is
        // empty. JSON output still lists every file.
        o["text"] = i < kIncomingNamed ? OrderedJson(f.name) : OrderedJson(nullptr);
        o["attempts"] = nullptr;
        o["size"] = f.size;
        o["received"] = f.have;
        o["chunks"] = f.chunks;
        o["missing"] = f.missingCount;
        PrintJson(o);
        continue;
      }
      // With 13 files, ten get a line and this branch reports "3 more". The flush puts those ten
      // ahead of the notice on standard error.
      if (i == kIncomingNamed) {
        std::fflush(stdout);
        std::fprintf(stderr, "%zu more incoming files from %s are not all in yet\n", incoming.size() - i,
                     ForTerminal(peer->Name).c_str());
        break;
      }
      fmt::print("Incoming file {} from {}: {} of {} ({} of {} chunks), last chunk {}\n",
                 ForTerminal(f.name.empty() ? "(name unknown)" : f.name, TerminalLines::kOne), ForTerminal(peer->Name),
                 HumanBytes(f.have), HumanBytes(f.size), f.chunks - f.missingCount, f.chunks,
                 LocalTime(static_cast<uint64_t>(f.last)));
    }
  }
  // Invitations under way: what waits on the other side, not on a server.
  for (const auto& peer : contacts) {
    if (!peer->InvitationPending()) continue;
    if (JsonOutput()) {
      // Keeps the keys of a message record, null where an invitation has no value, so a script can
      // read both alike.
      OrderedJson o = OrderedJson::object();
      o["type"] = "invitation";
      o["contact"] = peer->Name;
      o["time"] = nullptr;
      o["text"] = nullptr;
      o["attempts"] = nullptr;
      PrintJson(o);
      continue;
    }
    fmt::print("Invitation with {} not finished: waiting for their answer, or for the last step by polling\n",
               ForTerminal(peer->Name));
  }
}

void RunQueueRetry(const Invocation& in) {
  const Args& args = in.args;
  auto [peer, folders] = queueOf(args, "retry");
  auto n = client::RetryQueuedMessages(folders, peer->Uid);
  if (!n) Fatal(n.error().text());
  fmt::print("Retrying {} queued message(s) to {}\n", *n, ForTerminal(peer->Name));
  // Shows the count before posting starts, which may take a while. PostQueued is given the whole
  // context, not this contact, and its result does not change the outcome of the command.
  std::fflush(stdout);
  (void)PostQueued(RequireContext());
}

void RunQueueDrop(const Invocation& in) {
  const Args& args = in.args;
  auto [peer, folders] = queueOf(args, "drop");
  // Nothing is posted here, unlike in RunQueueRetry; an empty queue is no error and reports 0.
  auto n = client::DropQueuedMessages(folders, peer->Uid);
  if (!n) Fatal(n.error().text());
  fmt::print("Dropped {} queued message(s) to {}\n", *n, ForTerminal(peer->Name));
}

}  // namespace vesk::cmd
