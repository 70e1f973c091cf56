// Shared set-up of the local-state tests: a temporary storage path, the
// configuration pointed at it, an in-memory password and a current identity
// whose folder exists.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "lib/client/config.h"
#include "lib/client/context.h"
#include "lib/client/identity.h"
#include "lib/keypair.h"
#include "lib/util/time.h"

namespace vesk::client::testing {

// A key pair with fixed text, for records whose JSON is compared exactly.
inline KeyPair FixedKeyPair(const std::string& tag) { return KeyPair{"pub-" + tag, "priv-" + tag, Time{}}; }

// 2023-11-14T22:13:20.123456Z shown at +02:00.
inline Time FixedTime() {
  Time t;
  t.unix = 1700000000;
  t.nsec = 123456000;
  t.offset = 7200;
  return t;
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vesk-state-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Config& c = GetConfig();
    c.StoragePath = dir_ + "/";
    c.IdentityFile = dir_ + "/veskid";
    ASSERT_TRUE(c.SetMemPass(kPassword));
    id_ = std::make_shared<Identity>();
    id_->Nickname = "me";
    id_->Uuid = "00000000-0000-4000-8000-000000000001";
    id_->StoragePath = c.StoragePath;
    id_->MessageServers.DbFile = "servers";
    id_->Peers.DbFile = "peers";
    c.SetIdentity(id_.get());
    ASSERT_TRUE(id_->CreateFolder());
  }
  void TearDown() override {
    Config& c = GetConfig();
    c.SetIdentity(nullptr);
    c.Clean();
    c.IdentityFile.clear();
    c.StoragePath.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string IdentityFolder() const { return dir_ + "/" + id_->Uuid; }
  // The run's context as a command builds it, from the configuration as it is now.
  static Context Ctx() { return *CurrentContext(); }

  static constexpr const char* kPassword = "correct horse";
  std::string dir_;
  std::shared_ptr<Identity> id_;
};

}  // namespace vesk::client::testing
