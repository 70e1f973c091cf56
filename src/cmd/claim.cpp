/*
 * Runs one poll for each job of the identity that carries the contact's key, with that key alone;
 * a failed poll is logged and the loop goes on.
 */
#include "cmd/claim.h"

#include "cmd/log.h"
#include "cmd/pollFailure.h"
#include "lib/client/config.h"
#include "lib/client/context.h"
#include "lib/client/helpers/bgpollhelper.h"

namespace vesk::cmd {

void ClaimContactKey(client::Identity& id, const client::PeerPtr& peer) {
  if (!peer) return;
  const std::optional<KeyPair>& key = peer->MyLookupKp ? peer->MyLookupKp : peer->InvitationKp;
  if (!key) return;
  const auto& cfg = client::GetConfig();
  const client::Folders folders(id.Folder());
  for (auto& job : id.GetRequestJobs()) {
    // Drops all other keys; a job left empty does not serve this contact and is passed over.
    std::erase_if(job.LookupKeys, [&](const KeyPair& kp) { return kp.Public != key->Public; });
    if (job.LookupKeys.empty() || !job.Server) continue;
    // What is left are copies of one key, and one is enough.
    job.LookupKeys.resize(1);
    auto polled = client::helpers::PollServer(folders, job, cfg.HttpTimeOut, false);
    if (!polled)
      LogLine(PollFailureText(*job.Server, polled.error()).line +
              "; until vesk polls it, whoever knows this contact's key could collect your " +
              "messages from it there");
  }
}

}  // namespace vesk::cmd
