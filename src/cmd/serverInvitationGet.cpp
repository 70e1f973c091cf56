/*
 * Fetches the invitation behind a link, shows it, settles the names and servers to use, then
 * creates the contact and posts the sealed answer to the server the link named. The terms come
 * from questions on standard input, or from the defaults when the accept flag is set. The server's
 * key has to be known before the first request is sealed, and the same server record then carries
 * both exchanges. The contact is made only after acceptance, and its key is claimed once the
 * answer is posted. Results are dereferenced right after their check, which relies on Fatal ending
 * the run.
 */
#include <cstdio>
#include <iostream>
#include <set>
#include <string>

#include "cmd/claim.h"
#include "cmd/commands.h"
#include "cmd/invitation.h"
#include "cmd/log.h"
#include "cmd/output.h"
#include "lib/client/config.h"
#include "lib/client/exchange.h"
#include "lib/client/invitation/serverexchange.h"
#include "lib/client/invitation/stepmessages.h"
#include "lib/client/server.h"
#include "lib/client/serverkey.h"
#include "lib/invitationinitpayload.h"
#include "lib/schema.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

namespace {
std::string Trim(const std::string& s) {
  // Both ends are npos for a blank string, hence the test on b. The end is inclusive: for " 1 " b
  // and e are both 1 and the length is 1.
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// One answer line; end of input counts as a blank answer.
std::string Ask(const std::string& prompt) {
  std::printf("%s\n", prompt.c_str());
  // Output to a pipe is not flushed at a newline, so whoever drives the command would wait for a
  // prompt still in the buffer.
  std::fflush(stdout);
  std::string line;
  // getline fails only when it read nothing, so a last line without a newline still counts. A
  // blank answer at the end of input declines the invitation at the first question and keeps the
  // default at the others.
  if (!std::getline(std::cin, line)) {
    if (std::cin.bad()) Fatal("read standard input: I/O error");
    return "";
  }
  return line;
}

// Blank or "A" keeps every server; otherwise a CSV of listed indexes.
std::vector<std::string> ChooseServers(const std::vector<std::string>& uids, const std::string& answer) {
  std::string a = Trim(answer);
  if (a.empty() || a == "A" || a == "a") return uids;
  std::vector<std::string> out;
  std::set<size_t> seen;
  size_t start = 0;
  for (;;) {
    size_t comma = a.find(',', start);
    std::string piece = Trim(a.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    size_t idx = 0, used = 0;
    // stoul throws on text that is no number and on overflow, and stops at the first other
    // character: "1x" gives used 1 against a size of 2 and is refused. An empty piece has size 0,
    // equal to the reset used, so it needs its own test. "-1" is read whole but wraps to a huge
    // value, which the range check catches.
    try {
      idx = std::stoul(piece, &used);
    } catch (...) {
      used = 0;
    }
    if (piece.empty() || used != piece.size()) Fatal("invalid server choice: \"" + piece + "\"");
    if (idx >= uids.size())
      Fatal("server index " + piece + " is out of range (" + std::to_string(uids.size()) + " servers)");
    // Repeats are dropped and the typed order is kept: "2,0,2" gives the servers at 2 and 0.
    if (seen.insert(idx).second) out.push_back(uids[idx]);
    if (comma == std::string::npos) break;
    // After a trailing comma one more round runs on an empty piece, so "0," is refused.
    start = comma + 1;
  }
  return out;
}
}  // namespace

void RunServerInvitationGet(const Invocation& in) {
  const Args& args = in.args;
  const bool autoAccept = in.Bool("accept");
  if (args.empty()) Fatal("vesk:// URL is required");
  client::Identity& id = RequireIdentity();
  const std::string& link = args[0];
  int64_t timeout = client::GetConfig().HttpTimeOut;

  auto srv = client::CreateServerFromInvitationLink(link);
  if (!srv) Fatal(srv.error().text());
  const std::string uid = srv->GetUid();
  if (auto fetched = client::FetchServerKeyIfMissing(*srv); !fetched)
    Fatal(client::RefusalError(*srv, client::KeyFetchRefusal(fetched.error())).text());
  std::string serverKey = srv->PublicKey;

  auto fetch = client::invitation::Step2Fetch(id, link, serverKey, "");
  if (!fetch) Fatal(fetch.error().text());
  // The record Step2Fetch sealed for: the stored one, with the key just read.
  auto chosen = id.MessageServers.LoadServer(uid);
  if (!chosen) Fatal(chosen.error().text());
  chosen->PublicKey = serverKey;
  auto fetched = client::ExchangeSealed(*chosen, *fetch, timeout);
  if (!fetched) Fatal(client::RefusalError(*chosen, fetched.error()).text());
  if (!fetched->answer.has_invitation())
    Fatal("no invitation under this link: it is mistyped, expired or already answered");
  const std::string& compact = fetched->answer.invitation().payload();
  auto payload = NewInvitationInitPayloadFromCompressed(Bytes(compact.begin(), compact.end()));
  if (!payload) Fatal(payload.error().text());
  std::printf("Invitation from: %s\n", ForTerminal(payload->name()).c_str());
  std::printf("who says: %s\n", ForTerminal(payload->invitation_message(), TerminalLines::kMany).c_str());

  bool accepted = false;
  // These defaults are what a blank answer keeps and what automatic acceptance uses.
  std::string contactNick = payload->name(), myNick = id.Nickname;
  std::vector<std::string> myServers;
  if (autoAccept) {
    std::printf("=> Automatically accepting !\n");
    accepted = true;
    auto all = id.MessageServers.LoadAllServers();
    if (!all) Fatal(all.error().text());
    for (const auto& s : *all) myServers.push_back(s.GetUid());
  } else {
    // Only "y" accepts; "Y" and "yes" decline. A refusal takes effect after the last question, so
    // four answers are read either way.
    accepted = Trim(Ask("Accept ? (y/N)")) == "y";
    if (std::string a = Ask("Nickname (" + ForTerminal(payload->name()) + ") :"); !Trim(a).empty()) contactNick = a;
    if (std::string a = Ask("My nickname (" + ForTerminal(id.Nickname) + ") :"); !Trim(a).empty()) myNick = a;
    auto all = id.MessageServers.LoadAllServers();
    if (!all) Fatal(all.error().text());
    std::printf("My servers:\n");
    std::vector<std::string> uids;
    // Indexes count from 0 in the order of uids, the same list ChooseServers looks them up in.
    for (size_t i = 0; i < all->size(); ++i) {
      uids.push_back((*all)[i].GetUid());
      std::printf("(%zu)%s\n", i, ForTerminal(uids.back()).c_str());
    }
    myServers = ChooseServers(uids, Ask("Choose server, csv ids, A for all (A):"));
  }
  if (!accepted) return;

  // The server delivered the compressed form, while the next step takes the payload in the
  // encoding Encode gives.
  auto encoded = Encode(*payload);
  if (!encoded) Fatal(encoded.error().text());
  auto step2 = client::invitation::Step2InviteeCreatesInitiatorAndEncryptedContactCard(id, *encoded, contactNick, myNick,
                                                                                       myServers);
  if (!step2) Fatal(step2.error().text());
  vesklib::Invitation invitation;
  if (auto st = Decode(*step2, invitation); !st) Fatal(st.error().text());
  vesklib::PackedUserMessage packed;
  // The step's result is nested: the Invitation carries the uuid, and its payload field holds the
  // encoded packed message that is posted.
  if (auto st = Decode(invitation.payload(), packed); !st) Fatal(st.error().text());

  auto post = client::invitation::Step2PostAnswer(id, invitation.uuid(), packed, uid, 86400);
  if (!post) Fatal(post.error().text());
  auto posted = client::ExchangeSealed(*chosen, *post, timeout);
  if (!posted) Fatal(client::RefusalError(*chosen, posted.error()).text());
  const uint64_t expiry = posted->answer.invitation().expiry();
  // Scripts read the expiry as the line's last field.
  std::printf("Invitation accepted, expiry for %s to finalize is  %lld\n", ForTerminal(contactNick).c_str(),
              static_cast<long long>(expiry));
  std::fflush(stdout);
  std::fprintf(stderr, "Expiry: %s local time\n", LocalTime(expiry).c_str());
  WarnLookalike(id, contactNick, invitation.uuid());
  ClaimContactKey(id, id.Peers.GetFromInvitationId(invitation.uuid()));
}

}  // namespace vesk::cmd
