/*
 * Stores byte keys and values in one LMDB environment per folder. Open takes the folder's
 * process-wide mutex, then creates and opens the environment; both are held until the KvStore is
 * destroyed. Each operation runs in its own transaction, which ends by commit or, on any early
 * return, by abort in the Txn destructor. A thread must destroy its store before it opens the same
 * folder again, or it would wait for itself.
 */
#include "lib/client/kvstore.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <sys/stat.h>

#include <lmdb.h>

#include "lib/util/files.h"

namespace vesk::client {

namespace {

// Address space reserved for the map; the file itself grows only as data is written.
constexpr size_t kMapSize = size_t{1} << 30;

// Only the two errno values for a full disk or quota give kNoSpace. A full map is LMDB's own code,
// MDB_MAP_FULL, and gives kOther.
Error LmdbError(const char* op, int rc) {
  // LMDB passes the system's errno through for a failed write or sync.
  const ErrorKind kind = rc == ENOSPC || rc == EDQUOT ? ErrorKind::kNoSpace : ErrorKind::kOther;
  return Error(kind, std::string("lmdb ") + op + ": " + mdb_strerror(rc));
}

// One mutex per folder for the whole process: LMDB must not have the same
// environment open twice in one process (its fcntl locks are per process).
std::mutex& FolderMutex(const std::string& folder) {
  // Entries are never erased, so the returned reference stays valid. The key is the folder string
  // as given: one folder must be spelled one way to share a mutex. mapMutex is released on return,
  // so waiting for one folder does not hold up the others.
  static std::mutex mapMutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
  std::lock_guard<std::mutex> g(mapMutex);
  auto& m = mutexes[folder];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Aborts in its destructor unless Commit ran. Read transactions here are never committed and end
// that way too.
class Txn {
 public:
  Txn() = default;
  ~Txn() {
    if (txn_) mdb_txn_abort(txn_);
  }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  int Begin(MDB_env* env, unsigned flags) { return mdb_txn_begin(env, nullptr, flags, &txn_); }
  int Commit() {
    int rc = mdb_txn_commit(txn_);
    txn_ = nullptr;  // freed by commit whatever its outcome
    return rc;
  }
  MDB_txn* get() const { return txn_; }

 private:
  MDB_txn* txn_ = nullptr;
};

// Declare it after its Txn: destruction runs in reverse, so the cursor closes before the
// transaction ends.
class Cursor {
 public:
  ~Cursor() {
    if (cur_) mdb_cursor_close(cur_);
  }
  int Open(MDB_txn* txn, MDB_dbi dbi) { return mdb_cursor_open(txn, dbi, &cur_); }
  MDB_cursor* get() const { return cur_; }

 private:
  MDB_cursor* cur_ = nullptr;
};

// Points into b without copying, so b must outlive the LMDB call. The cast is needed because
// MDB_val has a non-const pointer.
MDB_val Val(const Bytes& b) { return MDB_val{b.size(), const_cast<uint8_t*>(b.data())}; }
// Copies, because LMDB's pointer leads into the map and is valid only while the transaction lasts.
Bytes FromVal(const MDB_val& v) {
  auto* p = static_cast<const uint8_t*>(v.mv_data);
  return Bytes(p, p + v.mv_size);
}

}  // namespace

struct KvStore::Impl {
  // Released after ~Impl has closed the environment, since members are destroyed after the
  // destructor body. The next Open thus never meets an open one.
  std::unique_lock<std::mutex> folderLock;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;

  ~Impl() {
    if (env) mdb_env_close(env);
  }

  // Opens a transaction and the unnamed database in it.
  int Begin(Txn& txn, unsigned flags) {
    int rc = txn.Begin(env, flags);
    // If this fails the transaction is still live; the caller's Txn aborts it.
    if (rc == MDB_SUCCESS) rc = mdb_dbi_open(txn.get(), nullptr, 0, &dbi);
    return rc;
  }
};

KvStore::KvStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs to delete it.
KvStore::~KvStore() = default;

Result<std::unique_ptr<KvStore>> KvStore::Open(const std::string& folder) {
  // Parents too: after a wipe the identity folder itself is gone.
  if (auto st = MkdirAll(folder, 0700); !st) return Fail(st.error());
  auto impl = std::make_unique<Impl>();
  impl->folderLock = std::unique_lock<std::mutex>(FolderMutex(folder));
  int rc = mdb_env_create(&impl->env);
  if (rc != MDB_SUCCESS) {
    impl->env = nullptr;
    return Fail(LmdbError("create", rc));
  }
  // The size must be set before mdb_env_open. 1 << 30 is 1,073,741,824 bytes; data that outgrows
  // it makes writes fail.
  rc = mdb_env_set_mapsize(impl->env, kMapSize);
  if (rc != MDB_SUCCESS) return Fail(LmdbError("set map size", rc));
  // MDB_NOTLS: the reader slot follows the transaction, not the thread.
  rc = mdb_env_open(impl->env, folder.c_str(), MDB_NOTLS, 0600);
  // LMDB wants the handle closed even after a failed open; ~Impl does that on this return.
  if (rc != MDB_SUCCESS) return Fail(Error::wrap("open store " + folder, LmdbError("open", rc)));
  return std::unique_ptr<KvStore>(new KvStore(std::move(impl)));
}

Status KvStore::Put(const Bytes& key, const Bytes& value) {
  Txn txn;
  int rc = impl_->Begin(txn, 0);
  if (rc != MDB_SUCCESS) return Fail(LmdbError("begin", rc));
  MDB_val k = Val(key), v = Val(value);
  // A failure here or in the commit leaves any earlier value in place. LMDB refuses an empty or
  // overlong key.
  rc = mdb_put(txn.get(), impl_->dbi, &k, &v, 0);
  if (rc != MDB_SUCCESS) return Fail(LmdbError("put", rc));
  rc = txn.Commit();
  if (rc != MDB_SUCCESS) return Fail(LmdbError("commit", rc));
  return {};
}

Status KvStore::Delete(const Bytes& key) {
  Txn txn;
  int rc = impl_->Begin(txn, 0);
  if (rc != MDB_SUCCESS) return Fail(LmdbError("begin", rc));
  MDB_val k = Val(key);
  rc = mdb_del(txn.get(), impl_->dbi, &k, nullptr);
  if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return Fail(LmdbError("delete", rc));
  rc = txn.Commit();
  if (rc != MDB_SUCCESS) return Fail(LmdbError("commit", rc));
  return {};
}

Result<Bytes> KvStore::Get(const Bytes& key) {
  auto [values, st] = GetMany({key});
  if (!st) return Fail(st.error());
  // Success means one value per key asked for, so front() exists.
  return std::move(values.front());
}

std::pair<std::vector<Bytes>, Status> KvStore::GetMany(const std::vector<Bytes>& keys) {
  std::vector<Bytes> out;
  Txn txn;
  int rc = impl_->Begin(txn, MDB_RDONLY);
  if (rc != MDB_SUCCESS) return {std::move(out), Fail(LmdbError("begin", rc))};
  for (const auto& key : keys) {
    MDB_val k = Val(key), v{};
    rc = mdb_get(txn.get(), impl_->dbi, &k, &v);
    // With keys a, b, c and b absent, the result is a's value and kNotFound: the number of values
    // is the index of the missing key.
    if (rc == MDB_NOTFOUND) return {std::move(out), Fail(ErrorKind::kNotFound, kKeyNotFound)};
    if (rc != MDB_SUCCESS) return {std::move(out), Fail(LmdbError("get", rc))};
    out.push_back(FromVal(v));
  }
  return {std::move(out), Status{}};
}

Result<std::vector<Bytes>> KvStore::ReadAll() {
  std::vector<Bytes> out;
  Txn txn;
  int rc = impl_->Begin(txn, MDB_RDONLY);
  if (rc != MDB_SUCCESS) return Fail(LmdbError("begin", rc));
  Cursor cur;
  rc = cur.Open(txn.get(), impl_->dbi);
  if (rc != MDB_SUCCESS) return Fail(LmdbError("cursor", rc));
  MDB_val k{}, v{};
  for (rc = mdb_cursor_get(cur.get(), &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
       rc = mdb_cursor_get(cur.get(), &k, &v, MDB_NEXT))
    out.push_back(FromVal(v));
  // MDB_NOTFOUND is the normal end of the walk. An empty store gives it at MDB_FIRST, which yields
  // an empty list and no error.
  if (rc != MDB_NOTFOUND) return Fail(LmdbError("iterate", rc));
  return out;
}

}  // namespace vesk::client
