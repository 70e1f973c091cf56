// A contact's verification state and the warning after a change of keys,
// which no whole-binary run can reach (no command replaces a contact's key).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/verified.h"
#include "lib/client/safetynumber.h"
#include "lib/keypair.h"

namespace vesk::cmd {
namespace {

// One peer with a confirmed number is copied three times and each copy gets one field altered, so
// a wrong state points at that field.
TEST(Verification, FollowsTheKeysTheNumberWasMadeOf) {
  auto mine = NewKeyPair(), theirs = NewKeyPair(), replaced = NewKeyPair();
  ASSERT_TRUE(mine && theirs && replaced);
  client::Peer verified;
  // The hex escape ends at '[', which is no hex digit. The raw escape byte is in the name so that
  // the expected warning can show it printed as visible text.
  verified.Name = "Bob\x1b[2J";
  verified.MyIdentity = *mine;
  verified.ContactPublicKey = theirs->Public;
  auto number = client::PeerSafetyNumber(verified);
  ASSERT_TRUE(number) << number.error().text();
  // The number has to be stored before the copies are made: two of them keep it while their key
  // moves on.
  verified.VerifiedSafetyNumber = *number;

  client::Peer never = verified, changed = verified, pending = verified;
  never.VerifiedSafetyNumber.clear();
  changed.ContactPublicKey = replaced->Public;
  pending.ContactPublicKey.clear();

  struct Case {
    const char* what;
    // Only references are held, so the peers above must outlive the table.
    const client::Peer& peer;
    Verification want;
  };
  const std::vector<Case> cases = {
      {"never confirmed", never, Verification::kNotVerified},
      {"confirmed, same keys", verified, Verification::kVerified},
      {"contact's key replaced", changed, Verification::kKeysChanged},
      {"keys gone", pending, Verification::kKeysChanged},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerificationOf(c.peer), c.want) << c.what;
    ::testing::internal::CaptureStderr();
    WarnIfKeysChanged(c.peer);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Both other states must leave standard error empty.
    if (c.want != Verification::kKeysChanged) {
      EXPECT_EQ(err, "") << c.what;
      continue;
    }
    EXPECT_EQ(err,
              "warning: Bob\\x1b[2J's keys changed since you verified them: compare safety numbers again with "
              "`vesk contact verify Bob\\x1b[2J`\n")
        << c.what;
  }
}

}  // namespace
}  // namespace vesk::cmd
