// The server and peer stores: operations, passwords, the cache, the on-disk
// form and two processes sharing one store.
#include <gtest/gtest.h>

#include <lmdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "lib/client/kvstore.h"
#include "lib/client/peerstorage.h"
#include "lib/client/serverstorage.h"
#include "lib/symcrypt.h"
#include "lib/util/files.h"
#include "lib/util/random.h"
#include "lib/util/sha.h"
#include "state_fixture.h"

namespace vesk::client {
namespace {

using testing::FixedKeyPair;

Server MakeServer(const std::string& url, const std::string& login = "", const std::string& password = "") {
  Server s;
  s.Name = "srv " + url;
  s.Url = url;
  s.Login = login;
  s.Password = password;
  s.PublicKey = "pk-" + url;
  s.UserKp = FixedKeyPair(url);
  return s;
}

// The default uid is evaluated on each call, so peers made without one get different uids and,
// through "cpk-" plus uid, different public keys. Pass a uid when a test has to name the record
// later.
PeerPtr MakePeer(const std::string& name, const std::string& uid = NewUuid()) {
  auto p = std::make_shared<Peer>();
  p->Uid = uid;
  p->Name = name;
  p->ContactPublicKey = "cpk-" + uid;
  return p;
}

// Keeps order and duplicates, so comparing the result also checks how the store sorted the peers.
std::vector<std::string> Names(const std::vector<PeerPtr>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p->Name);
  return out;
}

// Works on the server store of the identity that StateTest creates, in a new temporary folder for
// each test.
class ServerStoreTest : public testing::StateTest {
 protected:
  ServerStorage& store() { return id_->MessageServers; }
};

TEST_F(ServerStoreTest, StoreLoadDelete) {
  auto all = store().LoadAllServers();
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_TRUE(all->empty());

  Server a = MakeServer("http://a");
  ASSERT_TRUE(store().StoreServer(a));
  // Description is not part of the uid, so this write lands on the record just stored.
  a.Description = "second write";
  ASSERT_TRUE(store().StoreServer(a));  // same uid: replaced
  ASSERT_TRUE(store().StoreServer(MakeServer("http://a", "bob", "pw")));  // another uid
  all = store().LoadAllServers();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);

  auto loaded = store().LoadServer("http://a");
  ASSERT_TRUE(loaded);
  // Here a already carries the new Description, so equality proves that the second write replaced
  // the first.
  EXPECT_EQ(*MarshalServer(*loaded), *MarshalServer(a));

  // The uid is used exactly as given.
  auto withLogin = store().LoadServer("bob:pw@http://a");
  ASSERT_TRUE(withLogin);
  EXPECT_EQ(withLogin->Login, "bob");
  auto unknown = store().LoadServer("http://nowhere");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), kKeyNotFound);

  ASSERT_TRUE(store().DeleteServer("http://a"));
  // Deleting an unknown uid counts as success; callers need not check first.
  ASSERT_TRUE(store().DeleteServer("http://never-stored"));
  all = store().LoadAllServers();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Login, "bob");
}

TEST_F(ServerStoreTest, ExistsAndStoreIfNotExists) {
  Server a = MakeServer("http://a");
  EXPECT_FALSE(*store().ServerExists(a));
  ASSERT_TRUE(store().StoreServerIfNotExists(a));
  EXPECT_TRUE(*store().ServerExists(a));

  Server changed = a;
  changed.Description = "not written";
  ASSERT_TRUE(store().StoreServerIfNotExists(changed));
  // The empty Description comes from the first record: the call reported success but left the
  // existing value alone.
  EXPECT_EQ(store().LoadServer("http://a")->Description, "");

  changed.Login = "x";  // the uid changed: no record under it
  EXPECT_FALSE(*store().ServerExists(changed));
}

TEST_F(ServerStoreTest, ByUids) {
  for (const char* url : {"http://a", "http://b", "http://c"}) ASSERT_TRUE(store().StoreServer(MakeServer(url)));
  auto none = store().LoadServersFromUids({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The result follows the request, not the store: same order, and a uid asked for twice is
  // returned twice.
  auto picked = store().LoadServersFromUids({"http://c", "http://a", "http://c"});
  ASSERT_TRUE(picked);
  ASSERT_EQ(picked->size(), 3u);
  EXPECT_EQ((*picked)[0].Url, "http://c");
  EXPECT_EQ((*picked)[1].Url, "http://a");
  EXPECT_EQ((*picked)[2].Url, "http://c");

  auto cards = store().LoadServerCardsFromUids({"http://b"});
  ASSERT_TRUE(cards);
  ASSERT_EQ(cards->size(), 1u);
  EXPECT_EQ((*cards)[0].public_key(), "pk-http://b");

  auto missing = store().LoadServersFromUids({"http://a", "http://z"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), kKeyNotFound);

  auto allCards = store().LoadAllServerCards();
  ASSERT_TRUE(allCards);
  EXPECT_EQ(allCards->size(), 3u);
}

TEST_F(ServerStoreTest, Passwords) {
  ASSERT_TRUE(store().StoreServer(MakeServer("http://a")));
  // The record stays sealed under the first password. For servers this makes the whole listing
  // fail, unlike LoadPeers, which passes over records that it cannot open.
  ASSERT_TRUE(GetConfig().SetMemPass("another password"));
  auto all = store().LoadAllServers();
  EXPECT_FALSE(all);
  EXPECT_FALSE(store().LoadServer("http://a"));
  EXPECT_TRUE(*store().ServerExists(MakeServer("http://a")));  // the value is not opened

  // Clean drops the password from memory. Writing and reading then both stop with the same error,
  // so no record is written without one.
  GetConfig().Clean();
  auto st = store().StoreServer(MakeServer("http://b"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "password not set");
  all = store().LoadAllServers();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), "password not set");
}

// After a wipe the identity folder is gone; the next store makes it again
// instead of failing every command that touches a store.
TEST_F(ServerStoreTest, StoreRecreatesAWipedIdentityFolder) {
  // SetUp made the folder and nothing here makes it again, so the store itself has to do it on the
  // next write.
  ASSERT_TRUE(id_->WipeFolder());
  ASSERT_TRUE(store().StoreServer(MakeServer("http://a")));
  auto all = store().LoadAllServers();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

// The values on disk are password messages that gpg opens with the password.
TEST_F(ServerStoreTest, ValuesAreOpenPgpPasswordMessages) {
  Server a = MakeServer("http://a");
  ASSERT_TRUE(store().StoreServer(a));
  std::string folder = IdentityFolder() + "/servers";
  // Masked with all nine permission bits, the mode must be exactly 0700: full access for the owner
  // and none for group or others.
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // Reads the record through LMDB itself instead of the store, so the layout on disk is checked
  // independently: the unnamed database, keyed by the SHA-256 of the uid.
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  ASSERT_EQ(mdb_env_open(env, folder.c_str(), MDB_RDONLY, 0600), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), 0);
  MDB_dbi dbi;
  ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
  Bytes key = Sha256(std::string("http://a"));
  MDB_val k{key.size(), key.data()}, v{};
  ASSERT_EQ(mdb_get(txn, dbi, &k, &v), 0);
  // LMDB returns a pointer into its memory map that is valid only until the transaction ends, so
  // the value is copied before the abort.
  Bytes value(static_cast<uint8_t*>(v.mv_data), static_cast<uint8_t*>(v.mv_data) + v.mv_size);
  mdb_txn_abort(txn);
  mdb_env_close(env);

  std::string in = dir_ + "/value.gpg", out = dir_ + "/value.json";
  ASSERT_TRUE(WriteFileAtomic(in, value, 0600));
  // The temporary folder serves as gpg's home, which keeps the user's own keyring and agent out of
  // the test. Loopback mode takes the passphrase from the command line instead of opening a
  // prompt.
  std::string cmd = "gpg --batch --quiet --homedir " + dir_ + " --pinentry-mode loopback --passphrase '" +
                    std::string(kPassword) + "' --output " + out + " --decrypt " + in + " 2>/dev/null";
  // Skipping only at this point means that the folder mode and the key layout are checked even
  // where gpg is missing.
  if (std::system("gpg --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "gpg not installed";
  int rc = std::system(cmd.c_str());
  // gpg may have started an agent in the temporary home. It is stopped before rc is checked,
  // because a failed ASSERT would leave the function and the agent would outlive the folder.
  std::system(("gpgconf --homedir " + dir_ + " --kill gpg-agent >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(*ReadFileString(out), *MarshalServer(a));
}

// Two processes list and store servers in one store at the same moment: both succeed.
TEST_F(ServerStoreTest, TwoProcessesAtOnce) {
  // Stored before the fork, so both processes start with a database that already exists.
  ASSERT_TRUE(store().StoreServer(MakeServer("http://seed")));
  constexpr int kRounds = 15;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  // Reports by return code, since a gtest failure recorded in the child would be lost to the
  // parent: 1 for a failed store, 2 for a failed load, 0 for success. The child passes the code on
  // as its exit status.
  auto work = [&](const std::string& prefix) {
    for (int i = 0; i < kRounds; ++i) {
      if (!store().StoreServer(MakeServer(prefix + std::to_string(i)))) return 1;
      if (!store().LoadAllServers()) return 2;
    }
    return 0;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    // The child closes its own copy of the write end; otherwise its read could not see end of file
    // if the parent died before giving the signal. In that case it exits with 9.
    close(go[1]);
    if (read(go[0], &c, 1) != 1) _exit(9);
    // _exit skips exit handlers and the flushing of stdio buffers inherited from the parent, and
    // keeps the child from running on into the rest of the test program.
    _exit(work("http://child/"));
  }
  close(go[0]);
  ASSERT_EQ(write(go[1], "g", 1), 1);  // both start together
  close(go[1]);
  int mine = work("http://parent/");
  int status = 0;
  // The child is reaped before any result of the race is judged, and no record is counted until it
  // has finished.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(mine, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto all = store().LoadAllServers();
  ASSERT_TRUE(all);
  // The prefixes differ, so no write replaces another: 1 seed plus 15 from each side makes 31. A
  // smaller number would mean a lost write.
  EXPECT_EQ(all->size(), 1u + 2 * kRounds);
}

// The peer counterpart of the fixture above. A PeerStorage also keeps peers in memory, so tests
// that care about the disk open a second one on the same folder.
class PeerStoreTest : public testing::StateTest {
 protected:
  PeerStorage& store() { return id_->Peers; }
};

TEST_F(PeerStoreTest, StoredPeersAreCachedWithoutALoad) {
  auto bob = MakePeer("Bob");
  ASSERT_TRUE(store().StorePeer(bob));
  // Pointer equality: the store keeps the caller's own object, so later changes to bob are visible
  // through the cache too.
  EXPECT_EQ(store().GetFromName("Bob"), bob);  // the very object
  EXPECT_EQ(store().GetFromUid(bob->Uid), bob);
  EXPECT_EQ(store().GetFromPublicKey(bob->ContactPublicKey), bob);
  EXPECT_TRUE(store().NameExists("Bob"));
  EXPECT_FALSE(store().NameExists("bob"));
  EXPECT_EQ(Names(store().GetPeers()), std::vector<std::string>{"Bob"});
}

TEST_F(PeerStoreTest, LoadPeersSortsAndSkipsOtherPasswords) {
  for (const char* name : {"Carol", "alice", "Bob"}) ASSERT_TRUE(store().StorePeer(MakePeer(name)));
  // A peer with its own password is sealed under that instead of the identity's, so an ordinary
  // load does not show it.
  auto hidden = MakePeer("Hidden");
  hidden->SetDbPassword("hidden pw");
  ASSERT_TRUE(store().StorePeer(hidden));
  for (int i = 0; i < 5; ++i) {  // decoys: a password nobody knows
    auto decoy = MakePeer("decoy" + std::to_string(i));
    decoy->SetDbPassword(RandomAlphanumeric(12));
    ASSERT_TRUE(store().StorePeer(decoy));
  }

  PeerStorage fresh;  // a new run: empty cache, same folder

  // A second store needs both the owner and DbFile before its first load, because together they
  // locate the folder on disk.
  fresh.SetOwner(id_.get());
  fresh.DbFile = store().DbFile;
  EXPECT_TRUE(fresh.GetPeers().empty());
  auto mine = fresh.LoadPeers(kPassword);
  ASSERT_TRUE(mine) << mine.error().text();
  // Sorted by byte value, in which capitals come before small letters: "alice" is last although it
  // was stored second.
  EXPECT_EQ(Names(*mine), (std::vector<std::string>{"Bob", "Carol", "alice"}));
  auto again = fresh.LoadPeers(kPassword);  // answered from memory, same result
  ASSERT_TRUE(again);
  EXPECT_EQ(Names(*again), Names(*mine));

  auto other = fresh.LoadPeers("hidden pw");
  ASSERT_TRUE(other);
  EXPECT_EQ(Names(*other), std::vector<std::string>{"Hidden"});
  // Each load adds to what is in memory, so the peers of both passwords now appear in one sorted
  // list.
  EXPECT_EQ(Names(fresh.GetPeers()), (std::vector<std::string>{"Bob", "Carol", "Hidden", "alice"}));

  // A password that opens nothing gives an empty list and no error, the same answer as if no such
  // records existed.
  auto nothing = fresh.LoadPeers("opens nothing");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

// A record rewritten by someone else is read anew, not from memory.
TEST_F(PeerStoreTest, LoadPeersSeesRecordsChangedElsewhere) {
  auto bob = MakePeer("Bob", "uid-bob");
  ASSERT_TRUE(store().StorePeer(bob));
  PeerStorage other;
  other.SetOwner(id_.get());
  other.DbFile = store().DbFile;
  // Fills the second store's memory with the old record, so the load below has something stale
  // that it must not return.
  ASSERT_TRUE(other.LoadPeers(kPassword));
  // The uid is unchanged, so this overwrites the record; afterwards "Bob" must be gone, not listed
  // beside "Robert".
  bob->Name = "Robert";
  ASSERT_TRUE(store().StorePeer(bob));
  auto after = other.LoadPeers(kPassword);
  ASSERT_TRUE(after);
  EXPECT_EQ(Names(*after), std::vector<std::string>{"Robert"});
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature. The test is nested because a compiler without that macro
// could not parse the inner condition if both stood on one line.
#define VESK_ASAN_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VESK_ASAN_BUILD 1
#endif
#ifdef VESK_ASAN_BUILD
// A constant instead of an #ifdef around the test, so the test body is compiled in both kinds of
// build.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// A follower stores a contact's record after every message: what this run
// keeps of it must not grow with the number of times it was stored.
TEST_F(PeerStoreTest, StoringAgainKeepsOneVersionInMemory) {
  // AddressSanitizer holds freed memory back in quarantine: the process's
  // size then says nothing of what the store keeps.
  if (kAddressSanitizer) GTEST_SKIP() << "resident memory is not measurable under AddressSanitizer";
  // Takes the number after the six characters of "VmRSS:", in kB; stol skips the blanks before it
  // and stops at the unit. Returns 0 if there is no such line.
  auto residentKb = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0L;
  };
  auto bob = MakePeer("Bob", "uid-bob");
  bob->DrStateJson = std::string(200 * 1024, 'k');  // a ratchet that keeps many skipped keys
  auto storeTimes = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // Flips one bit before each store, so two successive versions always differ and none can be
      // taken for the record already held. The modulo keeps the index inside the string.
      bob->DrStateJson[i % bob->DrStateJson.size()] ^= 1;
      ASSERT_TRUE(store().StorePeer(bob));
    }
  };
  // These first stores come before the measurement, so memory that is allocated once and then
  // reused belongs to the baseline.
  storeTimes(20);
  PeerStorage other;  // a run that reads what this one stores, as the follower's loads do
  other.SetOwner(id_.get());
  other.DbFile = store().DbFile;
  ASSERT_TRUE(other.LoadPeers(kPassword));
  const long before = residentKb();
  // Eight rounds of 20 make the 160 versions. The second store loads after each round, so it too
  // meets a changed record every time.
  for (int round = 0; round < 8; ++round) {
    storeTimes(20);
    ASSERT_TRUE(other.LoadPeers(kPassword));
  }
  // 160 versions of 200 KB each would be 32 MB in each store.
  EXPECT_LT(residentKb() - before, 8 * 1024) << "kB";
  auto loaded = other.LoadPeers(kPassword);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  // Small memory use alone would prove little: the one version kept must also be the latest.
  EXPECT_EQ((*loaded)[0]->DrStateJson, bob->DrStateJson);
}

TEST_F(PeerStoreTest, LoadPeerDoesNotCache) {
  auto bob = MakePeer("Bob", "uid-bob");
  bob->SetDbPassword("own");
  ASSERT_TRUE(store().StorePeer(bob));
  PeerStorage fresh;
  fresh.SetOwner(id_.get());
  fresh.DbFile = store().DbFile;
  // Reads a single record by uid with exactly the password given. The result belongs to the caller
  // and is not entered in the store, as the GetFromUid check below shows.
  auto loaded = fresh.LoadPeer("uid-bob", "own");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ((*loaded)->Name, "Bob");
  EXPECT_EQ(fresh.GetFromUid("uid-bob"), nullptr);
  EXPECT_EQ(*(*loaded)->GetDbPassword(), kPassword);  // the loaded copy has no own password

  // A record that is there but does not open is an error here, whereas LoadPeers would leave it
  // out without one.
  EXPECT_FALSE(fresh.LoadPeer("uid-bob", kPassword));
  auto unknown = fresh.LoadPeer("uid-nobody", "own");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), kKeyNotFound);
}

TEST_F(PeerStoreTest, DeletePeer) {
  auto bob = MakePeer("Bob");
  ASSERT_TRUE(store().StorePeer(bob));
  ASSERT_TRUE(store().DeletePeer("not-there"));
  EXPECT_EQ(store().GetPeers().size(), 1u);
  ASSERT_TRUE(store().DeletePeer(bob->Uid));
  EXPECT_TRUE(store().GetPeers().empty());
  // The first store's empty list could come from memory alone; a new store on the same folder
  // shows that the record is gone from disk as well.
  PeerStorage fresh;
  fresh.SetOwner(id_.get());
  fresh.DbFile = store().DbFile;
  EXPECT_TRUE(fresh.LoadPeers(kPassword)->empty());
}

TEST_F(PeerStoreTest, Lookups) {
  auto a = MakePeer("twin");
  auto b = MakePeer("twin");
  auto c = MakePeer("solo");
  a->InvitationId = "inv-a";
  c->MyLookupKp = FixedKeyPair("c");
  for (auto& p : {a, b, c}) ASSERT_TRUE(store().StorePeer(p));
  auto twin = store().GetFromName("twin");
  // Names need not be unique. Which twin comes back is left open, so callers who need one
  // particular peer should look it up by uid.
  EXPECT_TRUE(twin == a || twin == b);
  EXPECT_EQ(store().GetFromInvitationId("inv-a"), a);
  EXPECT_EQ(store().GetFromMyLookupKey("pub-c"), c);
  EXPECT_EQ(store().GetFromMyLookupKey(""), nullptr);
  EXPECT_EQ(store().GetFromUid("nope"), nullptr);
  EXPECT_EQ(store().GetFromName("nobody"), nullptr);
}

TEST_F(PeerStoreTest, NoPasswordWritesNothing) {
  GetConfig().Clean();
  auto own = MakePeer("Own");
  own->SetDbPassword("own");
  // The second peer brings its own password, yet storing it fails too: the identity's password has
  // to be in memory whatever the peer carries.
  for (auto& p : {MakePeer("Bob"), own}) {
    auto st = store().StorePeer(p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "password not set");
  }
  // A failed store must not leave the peer in the cache, where it would look saved.
  EXPECT_TRUE(store().GetPeers().empty());
}

TEST_F(PeerStoreTest, FirstUseNamesTheFolderAndSavesTheIdentity) {
  // An empty DbFile is the state before first use: the store then has to pick its own folder name.
  id_->Peers.DbFile.clear();
  ASSERT_FALSE(FileExists(GetConfig().IdentityFile));
  ASSERT_TRUE(store().StorePeer(MakePeer("Bob")));
  EXPECT_EQ(store().DbFile.size(), 36u);
  EXPECT_TRUE(std::filesystem::is_directory(IdentityFolder() + "/" + store().DbFile));
  // Reading the identity file back matters because the name exists nowhere else: without it a
  // later run could not find the peers' folder.
  auto saved = LoadIdentity(GetConfig().IdentityFile, kPassword);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ((*saved)->Peers.DbFile, store().DbFile);
}

TEST_F(PeerStoreTest, ContactCardsReadServersFromTheStore) {
  ASSERT_TRUE(id_->MessageServers.StoreServer(MakeServer("http://a", "bob", "pw")));
  ASSERT_TRUE(id_->MessageServers.StoreServer(MakeServer("http://b")));
  Peer p;
  // The uids are given in the reverse of the order in which the servers were stored; the card has
  // to follow this list.
  p.MyPullServers = {"http://b", "bob:pw@http://a"};
  p.ContactPullServers = {"http://b", "http://absent"};
  auto mine = p.GetMyContact(id_->MessageServers);
  ASSERT_EQ(mine.pull_servers_size(), 2);
  EXPECT_EQ(mine.pull_servers(0).url(), "http://b");
  EXPECT_EQ(mine.pull_servers(1).login(), "bob");
  EXPECT_EQ(mine.pull_servers(1).password(), "pw");
  EXPECT_EQ(p.GetContact(id_->MessageServers).pull_servers_size(), 0);  // one absent server empties the list
}

}  // namespace
}  // namespace vesk::client
