// peerflag: a test-only tool that does, as the current user, what no vesk
// command does, through the library and the user's own stores. Run it like
// vesk: the home comes from the user database, the identity file is
// StoragePath/veskid, the password is VESK_IDENTITY_PASSWORD (or vesk's
// built-in default).
//
//   peerflag set CONTACT            SendDeliveryAck on the contact's record, stored
//                                   through the peer store
//   peerflag send CONTACT TEXT [N]  a text as sendFile sends a file: stored in the
//                                   contact's message database, sealed, posted to
//                                   the contact's first server; prints the
//                                   message uuid. With N, N texts "TEXT <i>",
//                                   i from 1, in one run
//   peerflag fill CONTACT N         N texts "filler <i>" stored as sent to the contact,
//                                   sealed on all cores and inserted (and
//                                   indexed) in one transaction, never posted; prints the
//                                   uuid of the newest
//   peerflag ack CONTACT UUID       an acknowledgement of message UUID, sealed for
//                                   the contact and queued as a received
//                                   message's is (the next plain run posts it)
//   peerflag received CONTACT UUID  the received time of the stored message UUID
//   peerflag chunks CONTACT CHUNK... chunks of files as a client that may lie
//                                   in its file fields, sealed for the contact
//                                   and posted in one request per 50. CHUNK is
//                                   TRANSFER/NAME/SIZE/COUNT/INDEX/LENGTH[/FILL]:
//                                   File.transfer, .filename, .size, .chunks,
//                                   .chunk and LENGTH octets FILL (a character;
//                                   default 'a' + INDEX % 26). The chunk of index
//                                   COUNT-1 carries the SHA-256 of the transfer's
//                                   chunks given here, by index, first of each
//   peerflag messages CONTACT       every stored message of the contact's current
//                                   database, newest first, one a line:
//                                   "<row> <in|out> <uuid> sent=<s> received=<r> <text>"
//
// Exit status 0 on success, 1 with a line on standard error otherwise. Not installed.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/client/config.h"
#include "lib/client/exchange.h"
#include "lib/client/helpers/messagehelper.h"
#include "lib/client/identity.h"
#include "lib/client/messagestorage.h"
#include "lib/client/outgoing.h"
#include "lib/client/peermessages.h"
#include "lib/client/servermessage.h"
#include "lib/http.h"
#include "lib/schema.h"
#include "lib/util/files.h"
#include "lib/util/parallel.h"
#include "lib/util/random.h"
#include "lib/util/sha.h"
#include "lib/util/time.h"

using namespace vesk;
using namespace vesk::client;

namespace {

constexpr const char* kDefaultPassword = "StarterKeyValue";  // as vesk

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "peerflag: %s\n", what.c_str());
  std::exit(1);
}

std::string Home() {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir || !*pw.pw_dir)
    Die("no home directory for this user");
  return pw.pw_dir;
}

// Loads the configuration and the identity (with its contacts) as vesk does.
std::shared_ptr<Identity> LoadMe() {
  Config& cfg = GetConfig();
  const std::string home = Home();
  if (auto st = cfg.Load(home + "/.vesk/cli-config"); !st) Die("configuration: " + st.error().text());
  const char* env = std::getenv("VESK_IDENTITY_PASSWORD");
  std::string password = env && *env ? env : kDefaultPassword;
  auto id = LoadIdentity(cfg.StoragePath + "veskid", password);
  if (!id || !*id) Die("identity: " + (id ? std::string("none") : id.error().text()));
  cfg.SetIdentity(id->get());
  return *id;
}

PeerPtr Contact(Identity& me, const std::string& name) {
  PeerPtr peer = me.Peers.GetFromName(name);
  if (!peer) Die("contact not found: " + name);
  return peer;
}

void Set(Identity& me, const std::string& name) {
  PeerPtr peer = Contact(me, name);
  peer->SendDeliveryAck = true;
  if (auto st = me.Peers.StorePeer(peer); !st) Die("store " + name + ": " + st.error().text());
  std::printf("SendDeliveryAck set for %s\n", name.c_str());
}

void Send(Identity& me, const std::string& name, const std::string& text) {
  PeerPtr peer = Contact(me, name);
  if (peer->ContactPullServers.empty()) Die("contact " + name + " has no pull servers");
  const std::string srvuid = peer->ContactPullServers.front();  // a copy: storing the message reloads the record
  const Context ctx = *CurrentContext();
  auto stored = helpers::CreateAndStoreUserMessage(ctx, text, peer->Uid, "", {});
  if (!stored) Die(stored.error().step() + " " + stored.error().text());
  auto body = helpers::PackMessageForServer(ctx, stored->packed, srvuid);
  if (!body) Die(body.error().step() + " " + body.error().text());
  auto srv = me.MessageServers.LoadServer(srvuid);  // with the key the packing may have fetched
  if (!srv) Die("server: " + srv.error().text());
  auto answer = HttpPostMessage(srv->Url, *body, GetConfig().HttpTimeOut);
  if (!answer) Die("post: " + answer.error().text());
  auto opened = ProcessInboundServerResponse(*srv, *answer);
  if (!opened) Die("answer: " + opened.error().text());
  if (opened->uuid_ack().empty()) Die("the server did not acknowledge the message");
  std::printf("%s\n", stored->uuid.c_str());
}

void Fill(Identity& me, const std::string& name, int n) {
  PeerPtr peer = Contact(me, name);
  const Context ctx = *CurrentContext();
  auto password = peer->GetDbPassword();
  if (!password) Die("password: " + password.error().text());
  std::vector<vesklib::UserMessage> msgs(static_cast<size_t>(n));
  std::vector<Result<SealedMessage>> sealed(msgs.size(), std::unexpected(Error("not sealed")));
  for (int i = 0; i < n; ++i) {
    msgs[i] = BuildSimpleUserMessage(*peer, ToBytes("filler " + std::to_string(i + 1)));
    msgs[i].mutable_status()->set_uuid(NewUuid());
    msgs[i].mutable_status()->set_sent(static_cast<uint64_t>(UnixNow()));
  }
  ParallelFor(msgs.size(), [&](size_t i) { sealed[i] = sealMessage(ctx, *peer, msgs[i], *password); });
  std::vector<Bytes> rows;
  RowIndex index{{}, *password};
  for (auto& s : sealed) {
    if (!s) Die("seal: " + s.error().text());
    rows.push_back(std::move(s->row));
    index.uuids.push_back(s->record.status().uuid());
  }
  if (peer->DbIds.empty()) {
    (void)me.CreateFolder();
    peer->DbIds = {NewUuid()};
    if (auto st = me.Peers.StorePeer(peer); !st) Die("store " + name + ": " + st.error().text());
  }
  auto ids = insertSealedRows(ctx, peer->DbIds.back(), rows, std::numeric_limits<int64_t>::max(), &index);
  if (!ids) Die("insert: " + ids.error().text());
  std::printf("%s\n", msgs.back().status().uuid().c_str());
}

void Ack(Identity& me, const std::string& name, const std::string& uuid) {
  PeerPtr peer = Contact(me, name);
  if (auto st = helpers::sendDeliveryAck(*CurrentContext(), *peer, uuid, static_cast<uint64_t>(UnixNow())); !st) Die(st.error().text());
}

void Received(Identity& me, const std::string& name, const std::string& uuid) {
  PeerPtr peer = Contact(me, name);
  auto password = peer->GetDbPassword();
  if (!password) Die("password: " + password.error().text());
  auto found = FindMessageByUuid(*CurrentContext(), *peer, uuid, *password);
  if (!found) Die(found.error().text());
  std::printf("%llu\n", static_cast<unsigned long long>(found->Message.status().received()));
}

struct ForgedChunk {
  std::string transfer, name;
  uint64_t size = 0;
  uint32_t count = 0, index = 0;
  std::string data;
};

ForgedChunk ParseChunk(const std::string& text) {
  std::vector<std::string> f;
  for (size_t at = 0;;) {
    const size_t slash = text.find('/', at);
    f.push_back(text.substr(at, slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (f.size() != 6 && f.size() != 7) Die("a chunk is TRANSFER/NAME/SIZE/COUNT/INDEX/LENGTH[/FILL]: " + text);
  ForgedChunk c{f[0], f[1], std::stoull(f[2]), static_cast<uint32_t>(std::stoul(f[3])),
              static_cast<uint32_t>(std::stoul(f[4])), {}};
  const char fill = f.size() == 7 && !f[6].empty() ? f[6][0] : static_cast<char>('a' + c.index % 26);
  c.data.assign(std::stoull(f[5]), fill);
  return c;
}

void PostChunks(Identity& me, const std::string& name, const std::vector<std::string>& forged) {
  PeerPtr peer = Contact(me, name);
  if (peer->ContactPullServers.empty()) Die("contact " + name + " has no pull servers");
  auto srv = me.MessageServers.LoadServer(peer->ContactPullServers.front());
  if (!srv) Die("server: " + srv.error().text());
  std::vector<ForgedChunk> chunks;
  for (const auto& s : forged) chunks.push_back(ParseChunk(s));
  // The digest a sender would put on the last chunk: of what it sends.
  std::map<std::string, std::map<uint32_t, const std::string*>> byTransfer;
  for (const auto& c : chunks) byTransfer[c.transfer].emplace(c.index, &c.data);
  const Context ctx = *CurrentContext();
  vesklib::ToServerMessage request;
  auto post = [&] {
    if (request.messages().empty()) return;
    auto done = Exchange(*srv, request, GetConfig().HttpTimeOut);
    if (!done) Die("post: " + done.error().cause.text() + " " + done.error().serverText);
    request = {};
  };
  for (const auto& c : chunks) {
    vesklib::UserMessage um = BuildSimpleUserMessage(*peer, {});
    if (c.index == 0) um.mutable_status()->set_uuid(c.transfer);
    vesklib::File* f = um.add_files();
    f->set_filename(c.name);
    f->set_size(c.size);
    f->set_chunk(c.index);
    f->set_data(c.data);
    f->set_transfer(c.transfer);
    f->set_chunks(c.count);
    if (c.index + 1 == c.count) {
      Sha256Stream digest;
      for (const auto& [i, data] : byTransfer[c.transfer]) digest.Update(*data);
      const Bytes d = digest.Final();
      f->set_sha256(std::string(d.begin(), d.end()));
    }
    auto packed = SealForContact(ctx, peer, um);
    if (!packed) Die("seal: " + packed.error().text());
    if (request.messages().empty()) request = BuildToServerMessageFromUserMessage(*srv, *packed);
    else *request.add_messages() = std::move(*packed);
    if (request.messages_size() == 50) post();
  }
  post();
}

void Messages(Identity& me, const std::string& name) {
  PeerPtr peer = Contact(me, name);
  std::vector<InternalUserMessage> rows;
  if (auto st = PeerLoadNewMessages(*CurrentContext(), *peer, 0, rows); !st) Die("messages: " + st.error().text());
  for (const auto& m : rows) {
    const vesklib::ConversationStatus status = m.Status.value_or(vesklib::ConversationStatus());
    std::printf("%lld %s %s sent=%llu received=%llu %s\n", static_cast<long long>(m.Dbid), m.Outbound ? "out" : "in",
                status.uuid().c_str(), static_cast<unsigned long long>(status.sent()),
                static_cast<unsigned long long>(status.received()), m.Message.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  SilenceProtobufLogs();
  if (args.size() == 2 && args[0] == "set") {
    Set(*LoadMe(), args[1]);
  } else if (args.size() == 3 && args[0] == "send") {
    Send(*LoadMe(), args[1], args[2]);
  } else if (args.size() == 4 && args[0] == "send") {
    auto me = LoadMe();
    const int n = std::atoi(args[3].c_str());
    for (int i = 1; i <= n; ++i) Send(*me, args[1], args[2] + " " + std::to_string(i));
  } else if (args.size() == 3 && args[0] == "fill") {
    Fill(*LoadMe(), args[1], std::atoi(args[2].c_str()));
  } else if (args.size() == 3 && args[0] == "ack") {
    Ack(*LoadMe(), args[1], args[2]);
  } else if (args.size() == 3 && args[0] == "received") {
    Received(*LoadMe(), args[1], args[2]);
  } else if (args.size() >= 3 && args[0] == "chunks") {
    PostChunks(*LoadMe(), args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  } else if (args.size() == 2 && args[0] == "messages") {
    Messages(*LoadMe(), args[1]);
  } else {
    Die("usage: peerflag set CONTACT | send CONTACT TEXT [N] | fill CONTACT N | ack CONTACT UUID | received CONTACT UUID | chunks CONTACT CHUNK... | messages CONTACT");
  }
  std::fflush(stdout);
  return 0;
}
