#include "lib/client/helpers/bgpollhelper.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/client/config.h"
#include "lib/client/helpers/messagehelper.h"
#include "lib/client/identity.h"
#include "lib/client/invitation/serverexchange.h"
#include "lib/client/invitation/stepmessages.h"
#include "lib/client/messagestorage.h"
#include "lib/client/peermessages.h"
#include "lib/client/ratchet/state.h"
#include "lib/client/servermessage.h"
#include "lib/http.h"
#include "lib/log.h"
#include "lib/schema.h"
#include "lib/util/files.h"
#include "lib/util/random.h"
#include "lib/util/time.h"

namespace vesk::client::helpers {

namespace {

// Inbox names are nanosecond time stamps; within this process they strictly
// increase, so two answers in one nanosecond keep distinct names in arrival order.
int64_t NextInboxStamp() {
  static std::atomic<int64_t> last{0};
  int64_t now = UnixNanoNow(), prev = last.load();
  for (;;) {
    int64_t next = std::max(now, prev + 1);
    if (last.compare_exchange_weak(prev, next)) return next;
  }
}

// Writes the answer beside the inbox, then links it in under a name no other
// file holds, so the inbox never shows a partial file nor loses an answer.
Status WriteInboxFile(const std::string& storagePath, const Bytes& data) {
  std::string inbox = JoinPath(storagePath, "inbox");
  std::string tmp = JoinPath(storagePath, ".inbox-" + RandomAlphanumeric(12) + ".tmp");
  if (auto st = WriteFileAtomic(tmp, data, 0644, /*force_mode=*/true); !st) return st;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = JoinPath(inbox, std::to_string(NextInboxStamp()));
    if (::link(tmp.c_str(), name.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return {};
    }
    if (errno != EEXIST) {
      int err = errno;
      ::unlink(tmp.c_str());
      return Fail(PathError("link", name, err));
    }
  }
  ::unlink(tmp.c_str());
  return Fail("inbox: no free file name");
}

Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Identity* Me() { return GetConfig().GetIdentity(); }

// Posts the i-th request to the i-th pull server of the contact; answers are not read.
void PostToPullServers(const Peer& peer, const std::vector<Bytes>& requests) {
  int64_t timeout = GetConfig().HttpTimeOut;
  for (size_t i = 0; i < requests.size() && i < peer.ContactPullServers.size(); ++i)
    (void)HttpPostMessage(peer.ContactPullServers[i], requests[i], timeout);
}

void FinishInvitationAsInitiator(const vesklib::Invitation& invitation) {
  auto enc = Encode(invitation);
  if (!enc) return;
  auto step3 = invitation::Step3InitiatorFinalizesInviteeAndCreatesContactCard(*enc);
  if (!step3 || !*step3 || (*step3)->empty()) return;
  Identity* id = Me();
  if (!id) return;
  PeerPtr peer = id->Peers.GetFromInvitationId(invitation.uuid());
  if (!peer) return;
  auto requests = invitation::Step3PostCard(peer->InvitationId);
  if (!requests) return;
  PostToPullServers(*peer, *requests);
}

void FinishInvitationAsInvitee(const vesklib::Invitation& invitation) {
  auto enc = Encode(invitation);
  if (!enc) return;
  auto peer = invitation::Step4InviteeFinalizesInitiator(*enc);
  if (!peer || !*peer) return;
  auto requests = invitation::Step4PostConfirmation((*peer)->InvitationId);
  if (!requests) return;
  PostToPullServers(**peer, *requests);
}

bool IsAcknowledgement(const vesklib::UserMessage& m) {
  return m.data().empty() && m.has_status() && !m.status().uuid().empty() &&
         (m.status().received() != 0 || m.status().processed() != 0);
}

}  // namespace

StepResult<int64_t> PollServer(const std::string& storagePath, RequestsJob job, int64_t timeout, bool longPoll) {
  if (auto st = MkdirAll(JoinPath(storagePath, "inbox"), 0700); !st) return FailStep("CheckMessages: MkdirAll", st.error());
  if (job.LookupKeys.empty() || !job.Server) return 0;
  Server& server = *job.Server;

  vesklib::ToServerMessage request;
  if (server.UserKp) request.set_from(server.UserKp->Public);
  int64_t now = UnixNow();
  for (const auto& kp : job.LookupKeys) {
    auto* r = request.add_pull_request();
    r->set_lookup_key(kp.Public);
    r->set_send_timestamp(now);
  }
  if (server.PublicKey.empty()) {
    auto doc = HttpGetId(server.Url);
    if (!doc) return FailStep("CheckMessages: HttpGetId", doc.error());
    auto it = doc->find("publicKey");
    server.PublicKey = it == doc->end() ? "" : it->second;
  }
  if (longPoll) request.set_timeout(timeout);

  auto sealed = ProcessOutboundMessage(server, request);
  if (!sealed) return FailStep("CheckMessages: ProcessOutboundMessage", sealed.error());
  auto answer = HttpPostMessage(server.Url, *sealed, timeout);
  if (!answer) return FailStep("CheckMessages: httpPostMessage", answer.error());
  auto opened = ProcessInboundServerResponse(server, *answer);
  if (!opened) return FailStep("CheckMessages: ProcessInboundServerResponse", opened.error());

  if (opened->chat_size() > 0 || (opened->has_invitation() && opened->invitation().step() == 3)) {
    auto enc = Encode(*opened);
    if (!enc) return FailStep("CheckMessages: protobuf marshal", enc.error());
    if (auto st = WriteInboxFile(storagePath, *enc); !st) return FailStep("CheckMessages: WriteFile", st.error());
  }
  return static_cast<int64_t>(opened->chat_size());
}

int64_t LongPollAllServerJobs(const std::string& storagePath, const std::vector<RequestsJob>& jobs, int64_t timeout,
                              bool) {
  if (jobs.empty()) return 0;
  // Shared with tasks that may outlive this call.
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<int64_t> values;
    size_t running = 0;
  };
  auto q = std::make_shared<Queue>();
  q->running = jobs.size();
  for (const auto& job : jobs) {
    std::thread([q, storagePath, job, timeout] {
      auto n = PollServer(storagePath, job, timeout, true);
      std::lock_guard lock(q->mu);
      if (n && *n > 0) q->values.push_back(*n);
      --q->running;
      q->cv.notify_all();
    }).detach();
  }
  std::unique_lock lock(q->mu);
  q->cv.wait(lock, [&] { return !q->values.empty() || q->running == 0; });
  return q->values.empty() ? 0 : q->values.front();
}

std::vector<std::string> ListInbox(const std::string& storagePath) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(JoinPath(storagePath, "inbox"), ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

StepResult<InboxLines> ConsumeInboxFile(const std::string& messageFilename) {
  const Logger& log = HelpersLogger();
  auto content = ReadFile(messageFilename);
  if (!content) return FailStep("ReadMessage: ReadFile", content.error());
  vesklib::FromServerMessage answer;
  if (auto st = Decode(*content, answer); !st) return FailStep("ReadMessage: Unmarshal FromServerMessage", st.error());

  Identity* id = Me();
  if (!id) return FailStep("ReadMessage: Identity", Error("no identity loaded"));
  std::string storagePath = JoinPath(GetConfig().StoragePath, id->Uuid);

  if (answer.has_invitation()) FinishInvitationAsInitiator(answer.invitation());

  // Ratchet order: within what decodes, lower message numbers first.
  std::vector<std::pair<const vesklib::PackedUserMessage*, std::optional<uint32_t>>> entries;
  for (const auto& m : answer.chat()) {
    std::optional<uint32_t> n;
    if (!m.dr_header().empty())
      if (auto h = DRHeader::FromJson(m.dr_header())) n = h->n;
    entries.emplace_back(&m, n);
  }
  // Insertion sort: stable and only moves an entry past decodable, larger numbers.
  for (size_t i = 1; i < entries.size(); ++i) {
    for (size_t j = i; j > 0; --j) {
      auto& a = entries[j - 1];
      auto& b = entries[j];
      if (a.second && b.second && *b.second < *a.second) std::swap(a, b);
      else break;
    }
  }

  InboxLines lines;
  for (const auto& [packed, n] : entries) {
    PeerPtr peer = id->Peers.GetFromMyLookupKey(packed->destination());
    if (!peer) {
      log.Error("ConsumeInboxFile: no visible peer for that message, skipping", {{"destination", packed->destination()}});
      continue;
    }
    auto opened = peer->InvitationPending() ? ProcessInboundStep3UserMessage(*peer, *packed)
                                            : ProcessInboundUserMessage(*peer, *packed);
    if (!opened) {
      log.Error("ReadMessage: ProcessInboundUserMessage" + opened.error().text(), {ErrorField(opened.error())});
      continue;
    }
    vesklib::UserMessage& msg = *opened;
    if (msg.has_invitation() && msg.invitation().step() == 3) {
      FinishInvitationAsInvitee(msg.invitation());
      continue;
    }
    if (msg.has_invitation() && msg.invitation().step() == 4) {
      // Opening advanced the ratchet: keep it so the next message opens.
      if (!peer->DrRootKey.empty()) (void)id->Peers.StorePeer(peer);
      continue;
    }
    if (IsAcknowledgement(msg)) {
      auto pass = GetConfig().GetMemPass();
      if (auto st = UpdateMessageAck(*peer, msg.status().uuid(), msg.status().received(), msg.status().processed(),
                                     pass ? *pass : std::string());
          !st)
        log.Warn("ConsumeInboxFile: UpdateMessageAck", {ErrorField(st.error()), {"uuid", msg.status().uuid()}});
      // Opening advanced the ratchet: keep it, as for a message.
      if (!peer->DrRootKey.empty()) {
        if (auto st = id->Peers.StorePeer(peer); !st)
          log.Warn("ConsumeInboxFile: StorePeer (DR state)", {ErrorField(st.error()), {"peer", peer->Uid}});
      }
      continue;
    }

    if (msg.files_size() > 0) {
      std::string filesDir = JoinPath(storagePath, "files");
      if (auto st = MkdirAll(filesDir, 0700); !st) return FailStep("ReadMessage: MkdirAll", st.error());
      for (const auto& f : msg.files()) {
        std::string name = BaseName(f.filename());
        (void)WriteFileAtomic(JoinPath(filesDir, NewUuid() + "_" + name), AsBytes(f.data()), 0600, true);
      }
    }
    lines.messages.push_back(peer->Name + " > " + msg.data());
    msg.mutable_status()->set_received(static_cast<uint64_t>(UnixNow()));
    if (auto st = PeerStoreMessage(peer, msg, {}); !st) return FailStep("ReadMessage: StoreMessage", st.error());
    if (!peer->DrRootKey.empty()) {
      if (auto st = id->Peers.StorePeer(peer); !st)
        log.Warn("ConsumeInboxFile: StorePeer (DR state)", {ErrorField(st.error()), {"peer", peer->Uid}});
    }
    if (peer->SendDeliveryAck && !msg.status().uuid().empty()) {
      if (auto st = sendDeliveryAck(storagePath, *peer, msg.status().uuid(), msg.status().received()); !st)
        log.Warn("ConsumeInboxFile: sendDeliveryAck", {ErrorField(st.error()), {"peer", peer->Uid}});
    }
  }
  if (::unlink(messageFilename.c_str()) != 0) return FailStep("ReadMessage: Remove", PathError("remove", messageFilename, errno));
  return lines;
}

}  // namespace vesk::client::helpers
