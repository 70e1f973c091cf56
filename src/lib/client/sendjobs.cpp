#include "lib/client/sendjobs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "lib/client/context.h"
#include "lib/client/contactlock.h"
#include "lib/client/exchange.h"
#include "lib/client/identity.h"
#include "lib/client/recordjson.h"
#include "lib/client/servermessage.h"
#include "lib/client/serverkey.h"
#include "lib/client/serverstorage.h"
#include "lib/http.h"
#include "lib/schema.h"
#include "lib/util/fd.h"
#include "lib/util/files.h"

namespace vesk::client {

const char* const kCreateQueueTable =
    "CREATE TABLE IF NOT EXISTS queue (\n"
    "\t\tid                INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n"
    "\t\tfile              TEXT    NOT NULL,\n"
    "\t\tservers           TEXT    NOT NULL,\n"
    "\t\ttimeout           INTEGER NOT NULL DEFAULT 0,\n"
    "\t\tinserted_at       INTEGER NOT NULL,\n"
    "\t\tstatus            INTEGER NOT NULL DEFAULT 0,\n"
    "\t\tsent_at           INTEGER,\n"
    "\t\tretries           TEXT    NOT NULL DEFAULT '[]',\n"
    "\t\tsuccessful_server INTEGER\n"
    "\t)";

const char* const kInsertQueueJob =
    "INSERT INTO queue(file, servers, timeout, inserted_at, status, retries)\n"
    "\t\t VALUES(?,?,?,?,?,?)";

std::string sendQueueDbPath(const Folders& folders, const std::string& queue) {
  return folders.Queue(queue);
}

namespace {

std::string parentFolder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Status createEmptyFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return Fail(PathError("open", path, errno));
  return fd.Close(path);
}

}  // namespace

Result<SqliteDb> openOrCreateSendQueue(const std::string& dbPath) {
  std::string folder = parentFolder(dbPath);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (auto made = MkdirAll(folder, 0700); !made) return Fail(made.error());
  }
  if (::stat(dbPath.c_str(), &st) != 0) {
    if (auto made = createEmptyFile(dbPath); !made) return Fail(made.error());
  }
  auto db = openSqlite(dbPath);
  if (!db) return Fail(db.error());
  if (auto made = execScript(db->get(), kCreateQueueTable); !made) return Fail(made.error());
  return db;
}

Result<std::string> serversToQueueJson(const std::vector<Server>& servers) {
  OrderedJson list = OrderedJson::array();
  for (Server s : servers) {
    // A sender takes the complete records from the server store; the queue
    // file must not become a second, unencrypted copy of the secrets.
    s.Password.clear();
    if (s.UserKp) s.UserKp->Private.clear();
    if (s.ManagerKp) s.ManagerKp->Private.clear();
    list.push_back(ServerToJson(s));
  }
  return DumpJson(list);
}

Status PushSendJob(const Folders& folders, const SendJob& job) {
  auto db = openOrCreateSendQueue(sendQueueDbPath(folders, job.Queue));
  if (!db) return Fail(db.error());
  auto servers = serversToQueueJson(job.Servers);
  if (!servers) return Fail(servers.error());
  auto retries = DumpJson(OrderedJson(std::vector<int64_t>(job.Servers.size(), 0)));
  if (!retries) return Fail(retries.error());

  sqlite3* h = db->get();
  auto stmt = prepareStatement(h, kInsertQueueJob);
  if (!stmt) return Fail(stmt.error());
  sqlite3_stmt* s = stmt->get();
  if (auto b = bindText(h, s, 1, job.File); !b) return b;
  if (auto b = bindText(h, s, 2, *servers); !b) return b;
  if (auto b = bindInt64(h, s, 3, job.Timeout); !b) return b;
  if (auto b = bindInt64(h, s, 4, UnixNow()); !b) return b;
  if (auto b = bindInt64(h, s, 5, SendStatusPending); !b) return b;
  if (auto b = bindText(h, s, 6, *retries); !b) return b;
  return execStatement(h, s);
}

bool HasSendJobFor(const Folders& folders, const std::string& queue, const std::string& file) {
  const std::string path = sendQueueDbPath(folders, queue);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  auto db = openOrCreateSendQueue(path);
  if (!db) return false;
  auto stmt = prepareStatement(db->get(), "SELECT 1 FROM queue WHERE file = ? LIMIT 1");
  if (!stmt || !bindText(db->get(), stmt->get(), 1, file)) return false;
  return sqlite3_step(stmt->get()) == SQLITE_ROW;
}

namespace {

const char* const kSelectPendingJobs =
    "SELECT id, file, servers, timeout, inserted_at, retries FROM queue WHERE status = ? ORDER BY id";
const char* const kUpdateJob = "UPDATE queue SET status = ?, sent_at = ?, retries = ?, successful_server = ? WHERE id = ?";

// The identity's server records, read once per run: the queue holds them
// without their secrets, and the uid of a record stripped of its password is
// not the key it is stored under.
class ServerDirectory {
 public:
  explicit ServerDirectory(ServerStorage& store) : store_(store) {}

  // The stored record of a queued one: same Url and Login, and the same
  // client key toward the server when the queued record names one.
  Result<Server*> Find(const Server& queued) {
    if (!loaded_) {
      loaded_ = true;
      auto all = store_.LoadAllServers();
      if (!all) loadError_ = all.error();
      else servers_ = std::move(*all);
    }
    if (loadError_) return Fail(*loadError_);
    for (Server& s : servers_) {
      if (s.Url != queued.Url || s.Login != queued.Login) continue;
      if (queued.UserKp && !queued.UserKp->Public.empty() && (!s.UserKp || s.UserKp->Public != queued.UserKp->Public))
        continue;
      return &s;
    }
    return Fail("no stored server for " + queued.Url);
  }

  // Keeps a fetched server key in the store; a failure only costs a later fetch.
  void Remember(const Server& s) { (void)store_.StoreServer(s); }

 private:
  ServerStorage& store_;
  bool loaded_ = false;
  std::optional<Error> loadError_;
  std::vector<Server> servers_;
};

// One post of the packed message to one server; success means the server's
// signed answer acknowledges this very request.
Result<std::string> postToServer(Server& server, ServerDirectory& directory, const vesklib::PackedUserMessage& packed,
                                 int64_t timeout) {
  const bool hadKey = !server.PublicKey.empty();
  auto done = Exchange(server, BuildToServerMessageFromUserMessage(server, packed), timeout);
  if (!hadKey && !server.PublicKey.empty()) directory.Remember(server);
  if (!done) return Fail(RefusalError(server, done.error()));
  return done->answer.uuid_ack();
}

Result<std::vector<SendJob>> pendingJobs(sqlite3* db, const std::string& queue) {
  auto stmt = prepareStatement(db, kSelectPendingJobs);
  if (!stmt) return Fail(stmt.error());
  if (auto b = bindInt64(db, stmt->get(), 1, SendStatusPending); !b) return Fail(b.error());
  std::vector<SendJob> jobs;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    SendJob job;
    job.Queue = queue;
    job.ID = sqlite3_column_int64(stmt->get(), 0);
    job.File = columnText(stmt->get(), 1);
    job.Timeout = sqlite3_column_int64(stmt->get(), 3);
    job.InsertedAt = Time::FromUnix(sqlite3_column_int64(stmt->get(), 4));
    auto servers = ParseJson(columnText(stmt->get(), 2));
    if (!servers) return Fail("queue " + queue + " job " + std::to_string(job.ID) + ": servers", servers.error());
    if (servers->is_array()) {
      for (const Json& j : *servers) {
        auto server = ServerFromJson(j);
        if (!server) return Fail("queue " + queue + " job " + std::to_string(job.ID) + ": servers", server.error());
        job.Servers.push_back(std::move(*server));
      }
    }
    auto retries = ParseJson(columnText(stmt->get(), 5));
    if (retries && retries->is_array()) {
      for (const Json& r : *retries) job.Retries.push_back(r.is_number_integer() ? r.get<int64_t>() : 0);
    }
    job.Retries.resize(job.Servers.size(), 0);
    jobs.push_back(std::move(job));
  }
  if (rc != SQLITE_DONE) return Fail(sqliteError(db));
  return jobs;
}

Status saveJobState(sqlite3* db, const SendJob& job) {
  auto retries = DumpJson(OrderedJson(job.Retries));
  if (!retries) return Fail(retries.error());
  auto stmt = prepareStatement(db, kUpdateJob);
  if (!stmt) return Fail(stmt.error());
  sqlite3_stmt* s = stmt->get();
  if (auto b = bindInt64(db, s, 1, job.Status); !b) return b;
  if (auto b = job.SentAt ? bindInt64(db, s, 2, job.SentAt->unix) : bindNull(db, s, 2); !b) return b;
  if (auto b = bindText(db, s, 3, *retries); !b) return b;
  if (auto b = job.SuccessfulServer ? bindInt64(db, s, 4, *job.SuccessfulServer) : bindNull(db, s, 4); !b) return b;
  if (auto b = bindInt64(db, s, 5, job.ID); !b) return b;
  return execStatement(db, s);
}


// Tries one job once over its servers, in order, and records the outcome in
// job. With waitOver, a user message backing off is tried all the same.
void attemptJob(SendJob& job, ServerDirectory& directory, int64_t timeout, bool waitOver, SendQueueReport& report) {
  const int64_t now = UnixNow();
  const bool message = IsQueuedUserMessage(job);
  if (job.Servers.empty() || (job.Timeout > 0 && now > job.InsertedAt.unix + job.Timeout)) {
    job.Status = SendStatusFailed;
    return;
  }
  const int64_t rounds = job.Retries.empty() ? 0 : *std::max_element(job.Retries.begin(), job.Retries.end());
  // Queued on a clock that ran ahead: counted from now, not from then.
  const int64_t since = std::min(job.InsertedAt.unix, now);
  if (message && !waitOver && now < since + QueuedMessageBackoff(rounds)) return;  // not yet: backing off
  auto octets = ReadFile(job.File);
  vesklib::PackedUserMessage packed;
  if (!octets || !Decode(*octets, packed)) {
    // Nothing left that could ever be sent.
    if (!octets) report.Errors.push_back(Error::wrap("queue " + job.Queue, octets.error()));
    job.Status = SendStatusFailed;
    return;
  }
  std::optional<Error> lastRefusal;
  // Whether a later round may still get it through: the same rule as a send
  // that is kept for a later run (refusal.h Mendable).
  bool mendable = false;
  for (size_t i = 0; i < job.Servers.size(); ++i) {
    // A try the user asked for by sending now is no round of the back-off.
    if (!waitOver) ++job.Retries[i];
    auto server = directory.Find(job.Servers[i]);
    if (!server) {
      lastRefusal = server.error();
      mendable = true;  // a record the store may hold by then
      continue;
    }
    auto ack = postToServer(**server, directory, packed, timeout);
    // A clock refused stays refused until it is set right; the run after that
    // must post at once, so such a round does not count towards backing off.
    if (!ack && ack.error().is(ErrorKind::kClock) && !waitOver) --job.Retries[i];
    if (!ack) {
      mendable = mendable || IsMendable(ack.error());
      lastRefusal = ack.error();
      continue;
    }
    job.Status = SendStatusSent;
    job.SentAt = Time::FromUnix(UnixNow());
    job.SuccessfulServer = static_cast<int64_t>(i);
    if (message) report.Posted.push_back(PostedMessage{job.Queue, std::move(*ack), QueuedMessageUuid(job)});
    return;
  }
  // Refused by every server for a reason no later run mends: posting the
  // same octets again can only be refused again.
  if (!mendable) job.Status = SendStatusFailed;
  // The user must read why a message they wrote still waits, or was given up.
  if (message && lastRefusal)
    report.Refused.push_back(RefusedMessage{job.Queue, std::move(*lastRefusal), job.Status == SendStatusFailed});
  // A user's message is never given up by itself: it waits, reported once
  // it is old, until the user drops it.
  if (!message && *std::max_element(job.Retries.begin(), job.Retries.end()) >= kMaxSendRounds)
    job.Status = SendStatusFailed;
}

void sendQueue(const Folders& folders, const std::string& queue, ServerDirectory& directory, int64_t timeout,
               int64_t maxAge, bool waitOver, SendQueueReport& report) {
  // One poster per queue across processes: two runs must not both post a job.
  auto lock = LockContact(folders, "queue-" + queue);
  if (!lock) {
    report.Errors.push_back(Error::wrap("queue " + queue, lock.error()));
    return;
  }
  auto db = openOrCreateSendQueue(sendQueueDbPath(folders, queue));
  if (!db) {
    report.Errors.push_back(Error::wrap("queue " + queue, db.error()));
    return;
  }
  auto jobs = pendingJobs(db->get(), queue);
  if (!jobs) {
    report.Errors.push_back(Error::wrap("queue " + queue, jobs.error()));
    return;
  }
  const size_t postedBefore = report.Posted.size();
  // The contact reads a user's messages in the order they were written: once
  // one stays, the later ones wait behind it (acknowledgements need no order).
  bool messageWaits = false;
  for (SendJob& job : *jobs) {
    const bool message = IsQueuedUserMessage(job);
    if (!(message && messageWaits)) attemptJob(job, directory, timeout, waitOver, report);
    messageWaits = messageWaits || (message && job.Status == SendStatusPending);
    if (auto saved = saveJobState(db->get(), job); !saved) {
      // The outbox file stays, so the next run can send the job again.
      report.Errors.push_back(Error::wrap("queue " + queue, saved.error()));
      continue;
    }
    switch (job.Status) {
      case SendStatusSent:
        ++report.Sent;
        if (::unlink(job.File.c_str()) != 0 && errno != ENOENT)
          report.Errors.push_back(PathError("remove", job.File, errno));
        break;
      case SendStatusFailed:
        ++report.Failed;
        break;
      case SendStatusPending:
        ++report.Retry;
        if (IsQueuedUserMessage(job) && UnixNow() - job.InsertedAt.unix >= maxAge) report.Stale.push_back(job);
        break;
    }
  }
  if (report.Posted.size() == postedBefore) return;
  // A copy is whole once no job of its uuid waits, at its last chunk posted.
  // Read again rather than from `jobs`: a send may be queuing the rest of a
  // file's chunks meanwhile.
  auto still = pendingJobs(db->get(), queue);
  std::set<std::string> waiting;
  for (const SendJob& job : still ? *still : *jobs)
    if (job.Status == SendStatusPending && IsQueuedUserMessage(job)) waiting.insert(QueuedMessageUuid(job));
  for (size_t k = report.Posted.size(); k-- > postedBefore;) {
    PostedMessage& posted = report.Posted[k];
    posted.Whole = waiting.insert(posted.MessageUuid).second;
  }
}

}  // namespace

bool IsQueuedUserMessage(const SendJob& job) { return BaseName(job.File).starts_with(kQueuedMessagePrefix); }

int64_t QueuedMessageBackoff(int64_t rounds) {
  int64_t wait = 0, step = 30;
  for (int64_t i = 0; i < rounds; ++i) {
    wait += step;
    step = std::min<int64_t>(step * 2, 3600);
  }
  return wait;
}

namespace {

// Applies `change` to every pending user message of one queue, under the
// queue's lock; returns how many it changed.
template <typename Change>
Result<int64_t> changeQueuedMessages(const Folders& folders, const std::string& queue, Change change) {
  std::error_code ec;
  if (!std::filesystem::exists(sendQueueDbPath(folders, queue), ec)) return 0;
  auto lock = LockContact(folders, "queue-" + queue);
  if (!lock) return Fail(lock.error());
  auto db = openOrCreateSendQueue(sendQueueDbPath(folders, queue));
  if (!db) return Fail(db.error());
  auto jobs = pendingJobs(db->get(), queue);
  if (!jobs) return Fail(jobs.error());
  int64_t changed = 0;
  for (SendJob& job : *jobs) {
    if (!IsQueuedUserMessage(job)) continue;
    if (auto st = change(db->get(), job); !st) return Fail(st.error());
    ++changed;
  }
  return changed;
}

}  // namespace

Result<std::vector<SendJob>> QueuedUserMessages(const Folders& folders, const std::string& queue) {
  std::error_code ec;
  if (!std::filesystem::exists(sendQueueDbPath(folders, queue), ec)) return std::vector<SendJob>{};
  auto db = openOrCreateSendQueue(sendQueueDbPath(folders, queue));
  if (!db) return Fail(db.error());
  auto jobs = pendingJobs(db->get(), queue);
  if (!jobs) return Fail(jobs.error());
  std::erase_if(*jobs, [](const SendJob& job) { return !IsQueuedUserMessage(job); });
  return jobs;
}

std::string QueuedMessageUuid(const SendJob& job) {
  std::string name = BaseName(job.File);
  if (!name.starts_with(kQueuedMessagePrefix)) return "";
  name.erase(0, std::string_view(kQueuedMessagePrefix).size());
  // A file's chunks are named "<uuid>.<index>": each stands for the file's copy.
  if (name.size() > 36 && name[36] == '.') name.resize(36);
  return name.size() == 36 ? name : "";
}

Result<std::set<std::string>> PendingMessageUuids(const Folders& folders, const std::string& queue) {
  auto jobs = QueuedUserMessages(folders, queue);
  if (!jobs) return Fail(jobs.error());
  std::set<std::string> out;
  for (const SendJob& job : *jobs)
    if (std::string id = QueuedMessageUuid(job); !id.empty()) out.insert(std::move(id));
  return out;
}

Result<int64_t> DropQueuedMessages(const Folders& folders, const std::string& queue) {
  return changeQueuedMessages(folders, queue, [](sqlite3* db, SendJob& job) -> Status {
    job.Status = SendStatusFailed;
    if (auto saved = saveJobState(db, job); !saved) return saved;
    if (::unlink(job.File.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", job.File, errno));
    return {};
  });
}

Result<int64_t> RetryQueuedMessages(const Folders& folders, const std::string& queue) {
  return changeQueuedMessages(folders, queue, [](sqlite3* db, SendJob& job) -> Status {
    std::fill(job.Retries.begin(), job.Retries.end(), 0);
    if (auto saved = saveJobState(db, job); !saved) return saved;
    auto stmt = prepareStatement(db, "UPDATE queue SET inserted_at = ? WHERE id = ?");
    if (!stmt) return Fail(stmt.error());
    if (auto b = bindInt64(db, stmt->get(), 1, UnixNow()); !b) return b;
    if (auto b = bindInt64(db, stmt->get(), 2, job.ID); !b) return b;
    return execStatement(db, stmt->get());
  });
}

namespace {

SendQueueReport sendQueues(const Context& ctx, const std::vector<std::string>& queues, bool waitOver) {
  SendQueueReport report;
  ServerDirectory directory(ctx.me.MessageServers);
  const int64_t maxAge = ctx.settings.queuedMessageMaxAge;
  for (const std::string& queue : queues)
    sendQueue(ctx.folders, queue, directory, ctx.settings.httpTimeout,
              maxAge > 0 ? maxAge : kDefaultQueuedMessageMaxAge, waitOver, report);
  return report;
}

}  // namespace

Result<SendQueueReport> SendContactQueue(const Context& ctx, const std::string& queue) {
  std::error_code ec;
  if (!std::filesystem::exists(sendQueueDbPath(ctx.folders, queue), ec)) return SendQueueReport{};
  return sendQueues(ctx, {queue}, /*waitOver=*/true);
}

Result<SendQueueReport> SendQueuedJobs(const Context& ctx) {
  const std::string& folder = ctx.folders.queues;
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return SendQueueReport{};
  std::vector<std::string> queues;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string name = it->path().filename().string();
    // SQLite's companions of a database, not queues of their own.
    if (name.ends_with("-journal") || name.ends_with("-wal") || name.ends_with("-shm")) continue;
    queues.push_back(std::move(name));
  }
  if (ec) return Fail(PathError("read", folder, ec.value()));
  std::sort(queues.begin(), queues.end());

  return sendQueues(ctx, queues, /*waitOver=*/false);
}

}  // namespace vesk::client
