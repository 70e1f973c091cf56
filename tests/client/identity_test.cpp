// The identity: creation with decoys, the identity file, hidden contacts,
// the identity folder, and the polling jobs derived from the stores.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "lib/client/identity.h"
#include "lib/symcrypt.h"
#include "lib/util/files.h"
#include "lib/util/random.h"
#include "state_fixture.h"

namespace vesk::client {
namespace {

using testing::FixedKeyPair;
namespace fs = std::filesystem;

// Returns only the permission bits: the mask drops the file type, so folders and files both
// compare with plain values such as 0700 or 0600. A failed stat is reported with the path but does
// not stop the test, and the zeroed struct then gives 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class IdentityTest : public testing::StateTest {};

TEST_F(IdentityTest, CreateSaveLoad) {
  // Start with no current identity, so the one found below was put there by CreateIdentity.
  GetConfig().SetIdentity(nullptr);
  auto id = CreateIdentity("Alice");
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(GetConfig().GetIdentity(), id->get());
  // A uuid in text form is 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ((*id)->Uuid.size(), 36u);
  EXPECT_EQ((*id)->MessageServers.DbFile.size(), 36u);
  ASSERT_TRUE((*id)->RootKp);
  std::string folder = dir_ + "/" + (*id)->Uuid;
  EXPECT_EQ(Mode(folder), 0700u);

  // Whatever the number of decoys, the user's password opens none of them.
  PeerStorage fresh;
  // A second store on the same database reads what is on disk, not what the new identity holds in
  // memory. LoadPeers must succeed with an empty list: records that do not open are passed over,
  // not reported as an error.
  fresh.SetOwner(id->get());
  fresh.DbFile = (*id)->Peers.DbFile;
  if (!fresh.DbFile.empty()) {
    auto peers = fresh.LoadPeers(kPassword);
    ASSERT_TRUE(peers);
    EXPECT_TRUE(peers->empty());
  }

  ASSERT_TRUE((*id)->Save());
  std::string path = GetConfig().IdentityFile;
  EXPECT_EQ(Mode(path), 0600u);
  auto text = ReadFileString(path);
  ASSERT_TRUE(text);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text->rfind("-----BEGIN PGP MESSAGE-----", 0), 0u);

  // Taken after Save, this dump stands for the whole record in the comparisons after each load.
  std::string before = IdentityToJson(**id).dump();
  auto loaded = LoadIdentity(path, kPassword);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(GetConfig().GetIdentity(), loaded->get());
  EXPECT_EQ(IdentityToJson(**loaded).dump(), before);
  EXPECT_TRUE((*loaded)->Peers.GetPeers().empty());  // decoys stay closed
  ASSERT_TRUE((*loaded)->Save());
  EXPECT_NE(*ReadFileString(path), *text);  // new ciphertext
  EXPECT_EQ(IdentityToJson(**LoadIdentity(path, kPassword)).dump(), before);  // same record
}

TEST_F(IdentityTest, LoadWithWrongPasswordMakesNothingCurrent) {
  ASSERT_TRUE(id_->Save());
  std::string path = GetConfig().IdentityFile;
  GetConfig().SetIdentity(nullptr);
  // A wrong path set beforehand shows that LoadIdentity records the path it was given even when
  // the load fails.
  GetConfig().IdentityFile = "elsewhere";
  auto r = LoadIdentity(path, "wrong");
  EXPECT_FALSE(r);
  EXPECT_EQ(GetConfig().GetIdentity(), nullptr);
  EXPECT_EQ(GetConfig().IdentityFile, path);
  // The password is kept after a failed load too, so a password in memory does not prove that an
  // identity was opened with it.
  EXPECT_EQ(*GetConfig().GetMemPass(), "wrong");

  EXPECT_FALSE(LoadIdentity(dir_ + "/missing", kPassword));
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/garbage", std::string("not a message"), 0600));
  EXPECT_FALSE(LoadIdentity(dir_ + "/garbage", kPassword));
  // Encrypted under the right password but cut off in mid-object, so decryption works and the
  // failure comes from reading the JSON.
  auto notJson = SymEncryptArmoredText(kPassword, "{\"nickname\":");
  ASSERT_TRUE(notJson);
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/broken", *notJson, 0600));
  EXPECT_FALSE(LoadIdentity(dir_ + "/broken", kPassword));
}

TEST_F(IdentityTest, LoadOpensTheContacts) {
  // Stored as Zed, then Amy; Amy comes back first below, so the list does not follow the order of
  // storing.
  for (const char* name : {"Zed", "Amy"}) {
    auto p = std::make_shared<Peer>();
    p->Uid = NewUuid();
    p->Name = name;
    ASSERT_TRUE(id_->Peers.StorePeer(p));
  }
  ASSERT_TRUE(id_->Save());
  auto loaded = LoadIdentity(GetConfig().IdentityFile, kPassword);
  ASSERT_TRUE(loaded);
  // Nothing here calls LoadPeers: LoadIdentity has already filled the contact list.
  auto peers = (*loaded)->Peers.GetPeers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0]->Name, "Amy");
}

TEST_F(IdentityTest, SaveErrors) {
  GetConfig().IdentityFile.clear();
  auto st = id_->Save();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "identity filename empty");
  GetConfig().IdentityFile = dir_ + "/veskid";
  // The path is set again but the password is gone, so this second failure has a different cause
  // from the first.
  GetConfig().Clean();
  st = id_->Save();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "password not set");
  EXPECT_FALSE(FileExists(dir_ + "/veskid"));
}

TEST_F(IdentityTest, TryUnlockHidden) {
  // Encrypts a contact under a password of its own and appends the result to HiddenPeers, past the
  // ordinary contact store. A failed assertion leaves only the lambda, not the test.
  auto hide = [&](const std::string& name, const std::string& password) {
    Peer p;
    p.Uid = NewUuid();
    p.Name = name;
    auto v = SymEncrypt(password, ToBytes(*MarshalPeer(p)));
    ASSERT_TRUE(v);
    id_->HiddenPeers.push_back(*v);
  };
  hide("one", "pw-a");
  // Sits between the two pw-a entries, so unlocking has to go on past an entry that does not open
  // to reach "two".
  hide("other", "pw-b");
  hide("two", "pw-a");

  auto st = id_->TryUnlockHidden("pw-c");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no peer found");
  ASSERT_TRUE(id_->TryUnlockHidden("pw-a"));
  ASSERT_EQ(id_->UnlockedHiddenPeers().size(), 2u);
  EXPECT_EQ(id_->UnlockedHiddenPeers()[1]->Name, "two");
  // The password that unlocked a hidden contact becomes its database password.
  EXPECT_EQ(*id_->UnlockedHiddenPeers()[0]->GetDbPassword(), "pw-a");
  ASSERT_TRUE(id_->TryUnlockHidden("pw-a"));
  EXPECT_EQ(id_->UnlockedHiddenPeers().size(), 4u);  // appended again

  // This entry opens under its password but holds no contact, and the unlock must then fail.
  auto junk = SymEncrypt("pw-j", ToBytes("not json"));
  id_->HiddenPeers.push_back(*junk);
  EXPECT_FALSE(id_->TryUnlockHidden("pw-j"));
}

TEST_F(IdentityTest, Folder) {
  // A file inside makes the wipe deal with a folder that is not empty.
  ASSERT_TRUE(WriteFileAtomic(IdentityFolder() + "/.jobs", std::string("x"), 0600));
  ASSERT_TRUE(id_->WipeFolder());
  EXPECT_FALSE(fs::exists(IdentityFolder()));
  EXPECT_TRUE(id_->WipeFolder());  // already gone
  ASSERT_TRUE(id_->CreateFolder());
  // The second call finds the folder in place and must still succeed.
  ASSERT_TRUE(id_->CreateFolder());
  EXPECT_EQ(Mode(IdentityFolder()), 0700u);

  // No uuid would name the storage path itself.
  id_->Uuid.clear();
  EXPECT_FALSE(id_->WipeFolder());
  EXPECT_TRUE(fs::exists(dir_));
}

// --- Polling jobs -------------------------------------------------------------

class JobsTest : public testing::StateTest {
 protected:
  void AddServer(const std::string& url, const std::string& login = "", const std::string& password = "") {
    Server s;
    s.Url = url;
    s.Login = login;
    s.Password = password;
    ASSERT_TRUE(id_->MessageServers.StoreServer(s));
  }
  // The strings in pull are matched against server uids. FixedKeyPair turns a label into readable
  // keys, such as "pub-lookup-Ann" and "priv-lookup-Ann", which the tests compare.
  PeerPtr AddPeer(const std::string& name, std::vector<std::string> pull, bool lookup = true, bool invitation = false) {
    auto p = std::make_shared<Peer>();
    p->Uid = NewUuid();
    p->Name = name;
    p->MyPullServers = std::move(pull);
    if (lookup) p->MyLookupKp = FixedKeyPair("lookup-" + name);
    if (invitation) p->InvitationKp = FixedKeyPair("inv-" + name);
    EXPECT_TRUE(id_->Peers.StorePeer(p));
    return p;
  }
  // uid -> public lookup keys, in order.
  std::map<std::string, std::vector<std::string>> Jobs() {
    // Keying by uid makes the order of jobs irrelevant, while the order of keys within a server
    // still counts. Two jobs for one server would be merged here.
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& j : id_->GetRequestJobs()) {
      auto& keys = out[j.Server->GetUid()];
      for (const auto& kp : j.LookupKeys) keys.push_back(kp.Public);
    }
    return out;
  }
};

TEST_F(JobsTest, RequestJobs) {
  using Want = std::map<std::string, std::vector<std::string>>;
  AddServer("http://a");
  AddServer("http://b", "bob", "pw");
  EXPECT_EQ(Jobs(), Want{});  // servers but no contacts

  AddPeer("nowhere", {"http://unknown"});
  AddPeer("plainUrlOnly", {"http://b"});  // the login server needs its full uid
  EXPECT_EQ(Jobs(), Want{});

  // Ann pulls from both servers and so appears in two jobs, the second found by the uid with login
  // and password.
  AddPeer("Ann", {"http://a", "bob:pw@http://b"});
  AddPeer("Ben", {"http://a"});
  // Without a lookup key the invitation key is polled instead; NoKeys has neither and adds
  // nothing.
  AddPeer("Pending", {"http://a"}, false, true);
  AddPeer("NoKeys", {"http://a"}, false, false);
  EXPECT_EQ(Jobs(), (Want{{"http://a", {"pub-lookup-Ann", "pub-lookup-Ben", "pub-inv-Pending"}},
                          {"bob:pw@http://b", {"pub-lookup-Ann"}}}));
}

TEST_F(JobsTest, UnlockedHiddenContactsArePolled) {
  AddServer("http://a");
  Peer p;
  p.Uid = NewUuid();
  p.Name = "secret";
  // Only the first is a stored server; the other yields no job and does not spoil the first.
  p.MyPullServers = {"http://a", "http://gone"};
  p.MyLookupKp = FixedKeyPair("hidden");
  id_->HiddenPeers.push_back(*SymEncrypt("pw-h", ToBytes(*MarshalPeer(p))));
  ASSERT_TRUE(id_->TryUnlockHidden("pw-h"));
  EXPECT_EQ(Jobs(), (std::map<std::string, std::vector<std::string>>{{"http://a", {"pub-hidden"}}}));
}

TEST_F(JobsTest, UnreadableServerStoreGivesNoJobs) {
  AddServer("http://a");
  AddPeer("Ann", {"http://a"});
  // The server was stored under the earlier password and no longer opens. GetRequestJobs returns a
  // plain list, so the failure shows only as an empty one.
  ASSERT_TRUE(GetConfig().SetMemPass("changed"));
  EXPECT_TRUE(id_->GetRequestJobs().empty());
}

TEST_F(JobsTest, SaveCheckJobs) {
  std::string path = IdentityFolder() + "/.jobs";
  // Old content shows whether a refused save leaves the existing job file as it was.
  ASSERT_TRUE(WriteFileAtomic(path, std::string("old"), 0600));
  auto st = id_->SaveCheckJobs();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "identity not fully initialized: RootKp is nil");
  EXPECT_EQ(*ReadFileString(path), "old");

  id_->RootKp = FixedKeyPair("root");
  id_->Device = FixedKeyPair("dev");
  AddServer("http://a");
  AddPeer("Ann", {"http://a"});
  ASSERT_TRUE(id_->SaveCheckJobs());
  EXPECT_EQ(Mode(path), 0600u);
  // The job file is encrypted under the password in memory, the same one the identity uses.
  auto plain = SymDecrypt(kPassword, *ReadFile(path));
  ASSERT_TRUE(plain);
  auto b = BackgroundJobFromJson(Json::parse(ToString(*plain)));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->RootPublic, "pub-root");
  EXPECT_EQ(b->Device->Private, "priv-dev");
  ASSERT_EQ(b->Jobs.size(), 1u);
  // The file carries private lookup keys and the private device key, hence the 0600 mode and the
  // encryption checked above.
  EXPECT_EQ(b->Jobs[0].LookupKeys[0].Private, "priv-lookup-Ann");

  // The keys are still set on the identity, so the missing password is now what stops the save.
  GetConfig().Clean();
  st = id_->SaveCheckJobs();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "password not set");
}

}  // namespace
}  // namespace vesk::client
