/*
 * Holds the steps the invitation commands share: reading an exchange file and insisting on its
 * kind, saving the identity, naming the output file, undoing a contact whose file could not be
 * written, and warning about lookalike names. The readers end the run through Fatal on failure, so
 * a command that gets a value back needs no check of its own.
 */
#include <cstdio>

#include "cmd/commands.h"
#include "cmd/invitation.h"
#include "cmd/log.h"
#include "lib/compact.h"
#include "lib/contactcard.h"
#include "lib/invitationinitpayload.h"
#include "lib/util/files.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

void RunInvitation(const Invocation&) { std::puts("invitation called"); }

Bytes ReadExchangeFile(const Args& args, const std::string& missingMessage) {
  if (args.empty()) Fatal(missingMessage);
  const std::string& path = args[0];
  if (!FileExists(path)) Fatal("file does not exist: " + path);
  auto content = ReadCompactFile(path);
  if (!content) Fatal(content.error().text());
  return std::move(*content);
}

namespace {

// What a kind of file is, and the command that takes it.
struct KindText {
  const char* what;
  const char* verb;
};
// The verb is the sub-command itself, so it can go straight into the command line suggested to the
// user.
KindText TextOf(ExchangeFileKind kind) {
  switch (kind) {
    case ExchangeFileKind::Invitation: return {"an invitation (step 1)", "answer"};
    case ExchangeFileKind::Answer: return {"a reply to an invitation (step 2)", "accept"};
    case ExchangeFileKind::Confirmation: return {"a confirmation (step 3)", "finalize"};
    case ExchangeFileKind::Unknown: break;
  }
  return {"unknown", ""};
}

}  // namespace

ExchangeFile ReadExchangeFileOf(const Args& args, const std::string& missingMessage, ExchangeFileKind wanted) {
  // Ends the run when args is empty, so args[0] may be used below.
  Bytes content = ReadExchangeFile(args, missingMessage);
  ExchangeFile file = ClassifyExchangeFile(content);
  if (file.kind == wanted) return file;
  if (file.kind == ExchangeFileKind::Unknown) {
    // Classifying gives no reason, so the content is decoded once more as the kind that was
    // wanted, just to get the decoder's error. If that decoding succeeds after all, a fixed text
    // stands in for the error.
    if (wanted == ExchangeFileKind::Invitation) {
      auto payload = NewInvitationInitPayloadFromCompressed(content);
      Fatal("not a valid invitation file: " + (payload ? std::string("no invitation id") : payload.error().text()));
    }
    auto card = NewContactCardFromCompressed(content);
    Fatal("not a valid contact card file: " + (card ? std::string("unknown kind") : card.error().text()));
  }
  // For a reply handed to finalize, the line reads: "x.vkiv is a reply to an invitation (step 2),
  // not a confirmation (step 3): to accept it, run: vesk invitation accept x.vkiv".
  const std::string path = ForTerminal(args[0]);
  const KindText is = TextOf(file.kind);
  Fatal(path + " is " + is.what + ", not " + TextOf(wanted).what + ": to " + is.verb + " it, run: vesk invitation " +
        is.verb + " " + path);
}

void SaveIdentityOrDie(client::Identity& id) {
  if (auto st = id.Save(); !st) Fatal(st.error().text());
}

// "Ann", "Bob" and "-step3" give "Ann-Bob-step3" when both names are already fit for a file name;
// the caller adds the extension.
std::string ExchangeFileBase(const std::string& myName, const std::string& contactName, const std::string& suffix) {
  return SafeFileName(myName) + "-" + SafeFileName(contactName) + suffix;
}

void FailExchangeWrite(client::Identity& id, const client::PeerPtr& peer, const Error& error) {
  // Without its file the contact can never be completed; left in place it
  // would only clutter the list (and take the name).
  if (auto st = id.Peers.DeletePeer(peer->Uid); !st) LogLine("cannot remove the unfinished contact: " + st.error().text());
  Fatal(error.text());
}

void WarnLookalike(client::Identity& id, const std::string& name, const std::string& invitationId) {
  std::vector<std::string> others;
  // The contact of this same invitation is left out, or the name would be compared with its own
  // entry.
  for (const auto& peer : id.Peers.GetPeers())
    if (peer->InvitationId != invitationId) others.push_back(peer->Name);
  if (auto like = LookalikeOf(name, others))
    LogLine("warning: " + ForTerminal(name) + " looks like your contact " + ForTerminal(*like) +
            " but is another name: check who this is before you write to them");
}

bool WantsQrOutput(const Invocation& in) {
  const std::string& output = in.Str("output");
  if (output == "qr") return true;
  if (output != "file") LogLine("--output \"" + ForTerminal(output) + "\" is not \"qr\": writing a .vkiv file");
  return false;
}

// The result always has at least one piece: "a,,b" gives "a", "" and "b", "a," gives "a" and "",
// and an empty text gives a single empty piece.
std::vector<std::string> SplitServerList(const std::string& csv) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = csv.find(',', start);
    out.push_back(csv.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace vesk::cmd
