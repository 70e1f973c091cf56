#include "lib/client/sendjobs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/client/recordjson.h"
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

std::string sendQueueDbPath(const std::string& storagePath, const std::string& queue) {
  return JoinPath(JoinPath(storagePath, "queues"), queue);
}

namespace {

std::string parentFolder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Status createEmptyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(PathError("open", path, errno));
  if (::close(fd) != 0) return Fail(PathError("close", path, errno));
  return {};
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
  char* raw = nullptr;
  if (sqlite3_exec(db->get(), kCreateQueueTable, nullptr, nullptr, &raw) != SQLITE_OK) {
    Error e(raw != nullptr ? raw : sqlite3_errmsg(db->get()));
    sqlite3_free(raw);
    return Fail(e);
  }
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

Status PushSendJob(const std::string& storagePath, const SendJob& job) {
  auto db = openOrCreateSendQueue(sendQueueDbPath(storagePath, job.Queue));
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

}  // namespace vesk::client
