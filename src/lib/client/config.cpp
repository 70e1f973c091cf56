/*
 * Keeps the client's settings and passwords, and draws random numbers for decoy data. The table
 * kFields ties each JSON key to a Config member, and both Load and Save walk it, so the file
 * format is defined in one place. Load fills the live object, validates it, then writes back
 * defaults for two time-outs. Passwords held in a SecureBuffer are outside the table and so never
 * reach the file. The random part stands apart: RandomIntn draws from RandomUint64, which draws
 * from one locked generator shared by the process.
 */
#include "lib/client/config.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <type_traits>
#include <variant>

#include "lib/util/files.h"
#include "lib/util/json.h"
#include "lib/util/random.h"

namespace vesk::client {

namespace {

// Validate accepts both bounds: 1024 and 10485760 (10 * 1024 * 1024) pass, 1023 and 10485761 do
// not.
constexpr int64_t kMinChunksize = 1024;
constexpr int64_t kMaxChunksize = 10485760;

// One row per persistent field, in file order. The three "notifiaction" keys
// are misspelled in the file format itself and must stay that way.
struct StringField { const char* key; std::string Config::*member; };
// The row types differ in the type of their member pointer, and that is how std::visit finds the
// matching reader in Load.
struct IntField { const char* key; int64_t Config::*member; };
struct BoolField { const char* key; bool Config::*member; };
using Field = std::variant<StringField, IntField, BoolField>;

// A new setting needs a row here as well as a member in Config; without the row neither Load nor
// Save sees it.
const Field kFields[] = {
    BoolField{"save_password", &Config::SavePassword},
    StringField{"saved_password", &Config::SavedPassword},
    StringField{"password_tip", &Config::PasswordTip},
    StringField{"password_tip_unlock", &Config::PasswordTipUnlock},
    StringField{"identity_file", &Config::IdentityFile},
    StringField{"storage_path", &Config::StoragePath},
    IntField{"max_ids_per_user", &Config::MaxIdsPerUser},
    IntField{"msg_db_rolling_period", &Config::MsgDbRollingPeriod},
    IntField{"chunksize", &Config::Chunksize},
    IntField{"db_size", &Config::DbSize},
    StringField{"user_agent", &Config::UserAgent},
    IntField{"server_poll_interval", &Config::ServerPollInterval},
    IntField{"http_timeout", &Config::HttpTimeOut},
    IntField{"http_long_poll", &Config::HttpLongPoll},
    StringField{"last_open_chat", &Config::LastOpenChat},
    BoolField{"sound_notification_enable", &Config::SoundNotificationEnable},
    StringField{"default_notification_sound", &Config::DefaultNotificationSound},
    BoolField{"notification_vibe_enable", &Config::NotificationVibeEnable},
    StringField{"default_notification_vibe", &Config::DefaultNotificationVibe},
    BoolField{"notification_led_enable", &Config::NotificationLEDEnable},
    StringField{"default_notification_led_color", &Config::DefaultNotificationLEDColor},
    BoolField{"visual_notification_enable", &Config::VisualNotificationEnable},
    StringField{"visual_notifiaction_modes", &Config::VisualNotificationModes},
    BoolField{"private_chat_notifiactions_enable", &Config::PrivateChatNotificationsEnable},
    BoolField{"group_chat_notifiactions_enable", &Config::GroupChatNotificationsEnable},
    BoolField{"channel_notifications_enable", &Config::ChannelNotificationsEnable},
    StringField{"language", &Config::Language},
    StringField{"theme", &Config::Theme},
    BoolField{"fingerprint_enable", &Config::FingerprintEnable},
    BoolField{"show_favorite_contacts", &Config::ShowFavoriteContacts},
    BoolField{"night_mode_enable", &Config::NightModeEnable},
    StringField{"db_suffix", &Config::DbSuffix},
    IntField{"queued_message_max_age", &Config::QueuedMessageMaxAge},
    IntField{"incoming_file_max_age", &Config::IncomingFileMaxAge},
};

// Load calls this only for a document that is neither null nor an object, so the last return is
// not reached from there.
std::string JsonTypeName(const Json& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  return "object";
}

}  // namespace

Status Config::Load(const std::string& filename) {
  auto text = ReadFileString(filename);
  if (!text) return Fail(text.error());
  auto doc = ParseJson(*text);
  if (!doc) return Fail(doc.error());
  // On a fresh Config such a file still fails, at Validate, because StoragePath is empty.
  if (doc->is_null()) {
    // A bare null decodes to nothing, as an empty object would.
  } else if (!doc->is_object()) {
    return Fail("json: cannot unmarshal " + JsonTypeName(*doc) + " into config");
  } else {
    // Every well-typed field is decoded even when another one is mistyped;
    // the first type error is the one reported.
    std::optional<Error> first;
    for (const Field& f : kFields) {
      // Values go straight into this object, so it stays changed even when Load then fails on a
      // type error or in Validate.
      Status st = std::visit(
          [&](const auto& field) -> Status {
            using T = std::decay_t<decltype(field)>;
            if constexpr (std::is_same_v<T, StringField>) return ReadString(*doc, field.key, this->*field.member);
            if constexpr (std::is_same_v<T, IntField>) return ReadInt(*doc, field.key, this->*field.member);
            if constexpr (std::is_same_v<T, BoolField>) return ReadBool(*doc, field.key, this->*field.member);
          },
          f);
      if (!st && !first) first = st.error();
    }
    if (first) return Fail(*first);
  }
  if (auto v = Validate(); !v) return Fail("invalid config", v.error());
  // A failed Save is ignored, as the default already holds in memory.
  if (HttpTimeOut <= 0) {
    HttpTimeOut = 10;
    (void)Save(filename);
  }
  // Here 1 counts as unset too. If both time-outs need their default, the file is saved twice.
  if (HttpLongPoll <= 1) {
    HttpLongPoll = 300;
    (void)Save(filename);
  }
  return {};
}

Status Config::Save(const std::string& filename) const {
  // Starts from an empty object, so a key in the old file that kFields does not list is gone after
  // a save.
  OrderedJson out = OrderedJson::object();
  for (const Field& f : kFields) {
    std::visit(
        [&](const auto& field) {
          const auto& value = this->*field.member;
          // Leaves out false, 0 and empty strings, which are also what a fresh Config starts with.
          if (value != std::decay_t<decltype(value)>{}) out[field.key] = value;
        },
        f);
  }
  std::string text;
  try {
    // Invalid UTF-8 in a setting is replaced rather than failing the whole save.
    text = out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  } catch (const std::exception& e) {
    // Returns before the file is touched, so an encoding failure leaves the old one in place.
    return Fail(std::string("encode config: ") + e.what());
  }
  return WriteFileAtomic(filename, text, 0600);
}

Status Config::Validate() const {
  if (StoragePath.empty()) return Fail("storage_path is required");
  if (Chunksize < kMinChunksize || Chunksize > kMaxChunksize)
    return Fail("chunksize must be between 1KB and 10MB, got " + std::to_string(Chunksize));
  return {};
}

Status Config::SetMemPass(std::string_view pass) {
  // The old buffer goes before the new copy is made, so pass must not be a view into it.
  memoryPassword_.reset();
  memoryPassword_ = std::make_unique<SecureBuffer>(pass);
  return {};
}

Result<std::string> Config::GetMemPass() const {
  if (!memoryPassword_) return Fail("password not set");
  return std::string(memoryPassword_->view());
}

void Config::AddAdditionalPassword(std::string_view password) {
  additionalPasswords_.push_back(std::make_unique<SecureBuffer>(password));
}

Result<std::vector<std::string>> Config::GetAdditionalPasswords() const {
  std::vector<std::string> out;
  // AddAdditionalPassword stores no null entries, so positions in out match the indexes
  // GetAdditionalPasswordAt takes.
  for (const auto& b : additionalPasswords_)
    if (b) out.emplace_back(b->view());
  return out;
}

Result<std::string> Config::GetAdditionalPasswordAt(int64_t index) const {
  if (index < 0 || index >= static_cast<int64_t>(additionalPasswords_.size())) return Fail("index out of range");
  const auto& b = additionalPasswords_[static_cast<size_t>(index)];
  if (!b) return Fail("password at index is nil");
  return std::string(b->view());
}

Status Config::RemoveAdditionalPasswordAt(int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(additionalPasswords_.size())) return Fail("index out of range");
  // Later entries move down by one: after index 0 of three is removed, the old index 1 is the new
  // 0. To remove several, go from the highest index down.
  additionalPasswords_.erase(additionalPasswords_.begin() + index);
  return {};
}

void Config::ClearAdditionalPasswords() { additionalPasswords_.clear(); }

void Config::Clean() {
  memoryPassword_.reset();
  ClearAdditionalPasswords();
}

Config& GetConfig() {
  // A function-local static is initialised exactly once, even under
  // concurrent first calls; the object is deliberately never destroyed.
  static Config* instance = new Config();
  return *instance;
}

namespace {

// The decoy-data generator: a ChaCha20 key stream keyed once from the system
// CSPRNG, so decoy names and database passwords cannot be reconstructed from
// the time a process started. One lock is held for each draw.
class DecoyRandom {
 public:
  DecoyRandom() {
    Bytes seed = RandomBytes(crypto_stream_chacha20_KEYBYTES);
    std::memcpy(key_, seed.data(), sizeof key_);
    Wipe(seed.data(), seed.size());
  }

  uint64_t Next() {
    // The lock covers the counter step, so each draw gets its own nonce. Under the one key, a
    // repeated nonce would repeat the number.
    std::lock_guard<std::mutex> lock(mu_);
    unsigned char nonce[crypto_stream_chacha20_NONCEBYTES] = {};
    uint64_t n = counter_++;
    // Writes n with its lowest octet first: 258 becomes 02 01 and then zeroes. The double bound
    // stops at the shorter of nonce and counter.
    for (size_t i = 0; i < sizeof nonce && i < sizeof n; ++i) nonce[i] = static_cast<unsigned char>(n >> (8 * i));
    unsigned char block[8];
    crypto_stream_chacha20(block, sizeof block, nonce, key_);
    uint64_t v = 0;
    for (unsigned char b : block) v = v << 8 | b;
    return v;
  }

 private:
  std::mutex mu_;
  unsigned char key_[crypto_stream_chacha20_KEYBYTES];
  uint64_t counter_ = 0;
};

DecoyRandom& Decoy() {
  // Never deleted, so a draw made while the process exits still finds it.
  static DecoyRandom* r = new DecoyRandom();
  return *r;
}

}  // namespace

uint64_t RandomUint64() { return Decoy().Next(); }

int64_t RandomIntn(int64_t n) {
  // Covers negative n as well, and keeps bound from being 0 in the modulo below.
  if (n <= 1) return 0;
  uint64_t bound = static_cast<uint64_t>(n);
  // Rejection sampling keeps every value equally likely.
  uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  // limit is a multiple of bound. For n = 10 it is UINT64_MAX - 5, and the six values from there
  // up are drawn again; without that, the remainders 0 to 5 would come up slightly more often than
  // 6 to 9.
  for (;;) {
    uint64_t v = RandomUint64();
    if (v < limit) return static_cast<int64_t>(v % bound);
  }
}

}  // namespace vesk::client
