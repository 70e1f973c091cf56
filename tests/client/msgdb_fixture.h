// Set-up of the message database tests: the local-state fixture (storage
// path, password, current identity) plus a database suffix, contacts, and
// small builders for messages and for reading results back.
#pragma once

#include <string>
#include <vector>

#include "client/msgdb_testutil.h"
#include "client/state_fixture.h"
#include "lib/client/messagestorage.h"
#include "lib/util/random.h"

namespace vesk::client::testing {

class MsgDbTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    GetConfig().DbSuffix = ".sqlite";
  }
  void TearDown() override {
    GetConfig().DbSuffix.clear();
    StateTest::TearDown();
  }

  // A contact whose identity key is "contact-key-<name>".
  PeerPtr NewContact(const std::string& name) {
    auto p = std::make_shared<Peer>();
    p->Uid = NewUuid();
    p->Name = name;
    p->ContactPublicKey = "contact-key-" + name;
    return p;
  }

  static vesklib::UserMessage Text(const std::string& text, const std::string& statusUuid = "",
                                   const std::string& from = "my-key") {
    vesklib::UserMessage um;
    um.set_type("1");
    um.set_from(from);
    um.set_data(text);
    if (!statusUuid.empty()) um.mutable_status()->set_uuid(statusUuid);
    return um;
  }

  // Stores n text messages "m1".."mn" with status uuids "u1".."un".
  void StoreNumbered(const PeerPtr& peer, int n, int first = 1) {
    for (int i = first; i < first + n; ++i) {
      auto st = storeMessage(Ctx(), peer, Text("m" + std::to_string(i), "u" + std::to_string(i)), {}, kPassword);
      ASSERT_TRUE(st) << st.error().text();
    }
  }

  std::string DbFile(const std::string& dbId) const { return Ctx().DbPath(dbId); }

  static std::vector<int64_t> Ids(const std::vector<InternalUserMessage>& views) {
    std::vector<int64_t> ids;
    for (const auto& v : views) ids.push_back(v.Dbid);
    return ids;
  }
  static std::vector<std::string> Texts(const std::vector<InternalUserMessage>& views) {
    std::vector<std::string> texts;
    for (const auto& v : views) texts.push_back(v.Message);
    return texts;
  }
};

}  // namespace vesk::client::testing
