/*
 * Sends a file to a contact through the first of its servers. RunSendFile makes the checks and
 * passes the library an observer, SendFileLines, which prints the earlier messages and moves the
 * progress bar during the send; FinishSend then reports the outcome.
 */
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/contacts.h"
#include "cmd/log.h"
#include "cmd/output.h"
#include "cmd/progress.h"
#include "cmd/serverArgs.h"
#include "cmd/send.h"
#include "cmd/verified.h"
#include "lib/client/identity.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

namespace {

// The bar of a file going in chunks, and the lines of the contact's waiting
// messages posted before it.
class SendFileLines : public client::send::SendObserver {
 public:
  explicit SendFileLines(const client::Context& ctx) : ctx_(ctx) {}
  void Earlier(const client::send::EarlierMessages& earlier) override { PrintEarlier(ctx_, earlier); }
  void Begin(const std::string& name, uint64_t size) override {
    bar_.emplace("sending " + ForTerminal(name, TerminalLines::kOne), size);
  }
  void Sent(uint64_t octets) override {
    // The bar exists only after Begin, so a call without one does nothing.
    if (bar_) bar_->Set(octets);
  }
  void End() override {
    if (bar_) bar_->Finish();
  }

 private:
  // Held by reference: the context must outlive this object, as the static one from RequireContext
  // does.
  const client::Context& ctx_;
  std::optional<Progress> bar_;
};

}  // namespace

void RunSendFile(const Invocation& in) {
  const Args& args = in.args;
  client::Identity& me = RequireIdentity();
  RequireContactStore(me);
  if (args.size() < 2) Fatal("sendFile needs a contact and a file name");
  const std::string& name = args[0];
  const std::string& path = args[1];

  client::PeerPtr peer = me.Peers.GetActiveFromName(name);
  if (!peer) ContactNotFound(me, name);
  WarnIfKeysChanged(*peer);
  if (peer->ContactPullServers.empty()) FatalWithHint(fmt::format("contact {} has no pull servers configured", ForTerminal(name)),
                  NoServerHint(name));
  // The empty check above makes front() valid.
  auto srv = me.MessageServers.LoadServer(peer->ContactPullServers.front());
  if (!srv) Fatal(srv.error().text());

  const client::Context& ctx = RequireContext();
  SendFileLines lines(ctx);
  // PrintEarlier is not called here as in RunSend, because the observer's Earlier does it.
  FinishSend(*peer, client::send::SendFile(ctx, peer, *srv, path, &lines));
}

}  // namespace vesk::cmd
