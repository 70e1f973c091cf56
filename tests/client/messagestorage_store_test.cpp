// Storing messages: the first database of a contact, the direction, the
// sealed file copies, passwords, and the databases that lost their table.
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "client/msgdb_fixture.h"
#include "lib/client/peerstorage.h"
#include "lib/schema.h"
#include "lib/symcrypt.h"
#include "lib/util/files.h"

namespace vesk::client::testing {
namespace {

using testutil::queryRows;

bool isUuid(const std::string& s) {
  static const std::regex re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(s, re);
}

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class MsgDbStore : public MsgDbTest {};

TEST_F(MsgDbStore, FirstMessageCreatesDatabaseAndLastMessage) {
  std::filesystem::remove_all(IdentityFolder());  // the store makes it again
  auto bob = NewContact("bob");
  ASSERT_TRUE(storeMessage(Ctx(), bob, Text("hello", "u1"), {}, kPassword));

  ASSERT_EQ(bob->DbIds.size(), 1u);
  const std::string dbId = bob->DbIds[0];
  EXPECT_TRUE(isUuid(dbId)) << dbId;
  EXPECT_TRUE(std::filesystem::is_directory(IdentityFolder()));
  EXPECT_EQ(DbFile(dbId), IdentityFolder() + "/" + dbId + ".sqlite");
  EXPECT_EQ(queryRows(DbFile(dbId), "SELECT id FROM message"), (std::vector<std::vector<std::string>>{{"1"}}));
  auto sql = queryRows(DbFile(dbId), "SELECT sql FROM sqlite_master WHERE name = 'message'");
  ASSERT_EQ(sql.size(), 1u);
  // Other tools open these databases and compare the creating text: three
  // lines, the second and third indented by two tabs.
  EXPECT_EQ(sql[0][0],
            "CREATE TABLE message (\n"
            "\t\t\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT,\n"
            "\t\t\"m\" BLOB)");

  ASSERT_TRUE(bob->LastMessage.has_value());
  EXPECT_EQ(bob->LastMessage->Dbid, 1);
  EXPECT_EQ(bob->LastMessage->Dbfile, dbId);
  EXPECT_EQ(bob->LastMessage->Message, "hello");

  // The contact record on disk holds the database id and the last message.
  auto stored = id_->Peers.LoadPeer(bob->Uid, kPassword);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ((*stored)->DbIds, bob->DbIds);
  ASSERT_TRUE((*stored)->LastMessage.has_value());
  EXPECT_EQ((*stored)->LastMessage->Dbid, 1);

  // The second message goes to the same database, next row.
  ASSERT_TRUE(storeMessage(Ctx(), bob, Text("again", "u2"), {}, kPassword));
  EXPECT_EQ(bob->DbIds, std::vector<std::string>{dbId});
  EXPECT_EQ(bob->LastMessage->Dbid, 2);
  EXPECT_EQ(bob->LastMessage->Message, "again");
}

TEST_F(MsgDbStore, RowIsSealedDbMessage) {
  auto bob = NewContact("bob");
  auto um = Text("secret words", "u1", bob->ContactPublicKey);
  um.set_destination("somewhere");
  um.mutable_status()->set_sent(42);
  ASSERT_TRUE(storeMessage(Ctx(), bob, um, {}, kPassword));

  auto db = openSqlite(DbFile(bob->DbIds[0]));
  ASSERT_TRUE(db);
  auto stmt = prepareStatement(db->get(), "SELECT m FROM message WHERE id = 1");
  ASSERT_TRUE(stmt);
  ASSERT_EQ(sqlite3_step(stmt->get()), SQLITE_ROW);
  Bytes sealed = columnBlob(stmt->get(), 0);
  EXPECT_EQ(ToString(sealed).find("secret words"), std::string::npos);
  auto plain = SymDecrypt(kPassword, sealed);
  ASSERT_TRUE(plain) << plain.error().text();
  vesklib::DbMessage dbm;
  ASSERT_TRUE(Decode(*plain, dbm));
  EXPECT_FALSE(dbm.outbound());
  EXPECT_EQ(dbm.type(), "1");
  EXPECT_EQ(dbm.data(), "secret words");
  EXPECT_EQ(dbm.status().uuid(), "u1");
  EXPECT_EQ(dbm.status().sent(), 42u);
  EXPECT_TRUE(dbm.from().empty());
}

TEST_F(MsgDbStore, DirectionComesFromTheSender) {
  struct Case {
    std::string contactKey;
    std::string from;
    bool outbound;
  };
  const Case cases[] = {
      {"contact-key", "contact-key", false},  // written by the contact
      {"contact-key", "my-key", true},        // written by the user
      {"contact-key", "", true},              // no sender at all
      {"contact-key", "contact-key ", true},  // exact text only
      {"", "", false},                        // pending contact, no sender: texts are equal
  };
  for (const Case& c : cases) {
    auto peer = NewContact("c");
    peer->ContactPublicKey = c.contactKey;
    ASSERT_TRUE(storeMessage(Ctx(), peer, Text("x", "u", c.from), {}, kPassword));
    ASSERT_TRUE(peer->LastMessage.has_value());
    EXPECT_EQ(peer->LastMessage->Outbound, c.outbound) << "contact '" << c.contactKey << "' from '" << c.from << "'";
  }
}

TEST_F(MsgDbStore, FilesAreSealedIntoSecureFiles) {
  auto bob = NewContact("bob");
  auto um = Text("file://a.bin", "u1");
  const Bytes first = {0x00, 0x01, 0xfe, 0xff, 'a'};
  const std::string second(70000, 'z');
  auto* f1 = um.add_files();
  f1->set_filename("a.bin");
  f1->set_data(first.data(), first.size());
  auto* f2 = um.add_files();
  f2->set_filename("b.txt");
  f2->set_data(second);
  const std::string before = um.SerializeAsString();

  ASSERT_TRUE(storeMessage(Ctx(), bob, um, {"ignored-name"}, kPassword));

  EXPECT_EQ(um.SerializeAsString(), before);  // the caller's message is untouched
  const std::filesystem::path folder = IdentityFolder() + "/securefiles";
  EXPECT_EQ(modeOf(folder), 0755u);
  const auto& paths = bob->LastMessage->FilePaths;
  ASSERT_EQ(paths.size(), 2u);
  const Bytes want[] = {first, ToBytes(second)};
  for (size_t i = 0; i < 2; ++i) {
    std::filesystem::path p(paths[i]);
    EXPECT_EQ(p.parent_path(), folder);
    EXPECT_TRUE(isUuid(p.filename().string())) << p;
    EXPECT_EQ(modeOf(p), 0600u);
    auto octets = FilePreview(paths[i], kPassword);
    ASSERT_TRUE(octets) << octets.error().text();
    EXPECT_EQ(*octets, want[i]);
    auto viaPeer = PeerGetFilePreview(*bob, paths[i]);
    ASSERT_TRUE(viaPeer) << viaPeer.error().text();
    EXPECT_EQ(*viaPeer, want[i]);
  }
  EXPECT_NE(paths[0], paths[1]);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 2);

  // The stored row lists the copies in order and keeps no file content.
  std::vector<InternalUserMessage> views;
  ASSERT_TRUE(loadNewMessages(Ctx(), *bob, 0, kPassword, views));
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].FilePaths, paths);
}

TEST_F(MsgDbStore, FilePreviewFailures) {
  auto bob = NewContact("bob");
  auto um = Text("f", "u1");
  um.add_files()->set_data("content");
  ASSERT_TRUE(storeMessage(Ctx(), bob, um, {}, kPassword));
  const std::string copy = bob->LastMessage->FilePaths.at(0);

  EXPECT_FALSE(FilePreview(copy, "not the password"));
  auto missing = FilePreview(IdentityFolder() + "/securefiles/none", kPassword);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("securefiles/none"), std::string::npos) << missing.error().text();
}

TEST_F(MsgDbStore, SecureFilesFolderThatCannotBeMadeFailsTheStore) {
  auto bob = NewContact("bob");
  ASSERT_TRUE(WriteFileAtomic(IdentityFolder() + "/securefiles", std::string("in the way"), 0600));
  auto um = Text("f", "u1");
  um.add_files()->set_data("content");
  auto st = storeMessage(Ctx(), bob, um, {}, kPassword);
  ASSERT_FALSE(st);
  EXPECT_FALSE(bob->LastMessage.has_value());
}

TEST_F(MsgDbStore, PasswordComesFromTheContact) {
  // An ordinary contact uses the in-memory password.
  auto bob = NewContact("bob");
  ASSERT_TRUE(PeerStoreMessage(Ctx(), bob, Text("for bob", "u1"), {}));
  std::vector<InternalUserMessage> views;
  ASSERT_TRUE(loadNewMessages(Ctx(), *bob, 0, kPassword, views));
  EXPECT_EQ(Texts(views), std::vector<std::string>{"for bob"});

  // A hidden contact seals with its own password, which then reads it back.
  auto hidden = NewContact("hidden");
  hidden->SetDbPassword("hidden password");
  ASSERT_TRUE(PeerStoreMessage(Ctx(), hidden, Text("for hidden", "u2"), {}));
  views.clear();
  EXPECT_FALSE(loadNewMessages(Ctx(), *hidden, 0, kPassword, views));
  views.clear();
  ASSERT_TRUE(PeerLoadNewMessages(Ctx(), *hidden, 0, views));
  EXPECT_EQ(Texts(views), std::vector<std::string>{"for hidden"});

  // No password at all: nothing is created.
  GetConfig().Clean();
  auto carol = NewContact("carol");
  auto st = PeerStoreMessage(Ctx(), carol, Text("x"), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "password not set");
  EXPECT_TRUE(carol->DbIds.empty());
  views.clear();
  EXPECT_EQ(PeerLoadNewMessages(Ctx(), *bob, 0, views).error().text(), "password not set");
  EXPECT_EQ(PeerLoadMessagesHistory(Ctx(), *bob, 0, 0, 5, views).error().text(), "password not set");
  EXPECT_EQ(PeerGetFilePreview(*bob, "any").error().text(), "password not set");
  EXPECT_TRUE(views.empty());
}

TEST_F(MsgDbStore, DatabaseWithoutTableGetsItOnNextStore) {
  // A database id whose creating statement never ran (the first store failed
  // after saving the id): the next store creates the table and succeeds.
  auto bob = NewContact("bob");
  bob->DbIds = {NewUuid()};
  ASSERT_TRUE(storeMessage(Ctx(), bob, Text("after", "u1"), {}, kPassword));
  EXPECT_EQ(bob->LastMessage->Dbid, 1);
  EXPECT_EQ(queryRows(DbFile(bob->DbIds[0]), "SELECT COUNT(*) FROM message")[0][0], "1");
}

TEST_F(MsgDbStore, FailuresAreReturned) {
  auto bob = NewContact("bob");
  StoreNumbered(bob, 1);
  // A database file that is not SQLite.
  ASSERT_TRUE(WriteFileAtomic(DbFile(bob->DbIds[0]), std::string(600, 'x'), 0600, true));
  auto st = storeMessage(Ctx(), bob, Text("lost"), {}, kPassword);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "file is not a database");
  EXPECT_EQ(bob->LastMessage->Message, "m1");  // unchanged

  // No current identity: no context to store in, before anything is touched.
  GetConfig().SetIdentity(nullptr);
  EXPECT_EQ(CurrentContext().error().text(), "no current identity");
  GetConfig().SetIdentity(id_.get());
}

}  // namespace
}  // namespace vesk::client::testing
