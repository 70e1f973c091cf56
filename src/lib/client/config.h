// Config: the process-wide client configuration. One persistent half (the JSON
// file "cli-config") and one run-time half never written to disk: the
// in-memory password in locked memory, additional passwords, and the current
// identity. GetConfig() creates the single instance exactly once, thread-safely;
// its fields carry no lock (the command's own flow reads and writes them).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/util/secure.h"

namespace vesk::client {

class Identity;

class Config {
 public:
  bool SavePassword = false;
  std::string SavedPassword;
  std::string PasswordTip;
  std::string PasswordTipUnlock;
  std::string IdentityFile;
  std::string StoragePath;
  int64_t MaxIdsPerUser = 0;
  int64_t MsgDbRollingPeriod = 0;
  int64_t Chunksize = 0;
  int64_t DbSize = 0;
  std::string UserAgent;
  int64_t ServerPollInterval = 0;
  int64_t HttpTimeOut = 0;
  int64_t HttpLongPoll = 0;
  int64_t QueuedMessageMaxAge = 0;  // seconds; 0 = the default of sendjobs.h
  int64_t IncomingFileMaxAge = 0;   // seconds; 0 = the default of filechunks.h
  std::string LastOpenChat;
  bool SoundNotificationEnable = false;
  std::string DefaultNotificationSound;
  bool NotificationVibeEnable = false;
  std::string DefaultNotificationVibe;
  bool NotificationLEDEnable = false;
  std::string DefaultNotificationLEDColor;
  bool VisualNotificationEnable = false;
  std::string VisualNotificationModes;
  bool PrivateChatNotificationsEnable = false;
  bool GroupChatNotificationsEnable = false;
  bool ChannelNotificationsEnable = false;
  std::string Language;
  std::string Theme;
  bool FingerprintEnable = false;
  bool ShowFavoriteContacts = false;
  bool NightModeEnable = false;
  std::string DbSuffix;

  // Reads, decodes into this object, validates, then applies the time-out defaults.
  Status Load(const std::string& filename);
  // Writes the persistent fields atomically (0600 for a new file).
  Status Save(const std::string& filename) const;
  Status Validate() const;

  // Replaces the in-memory password (the old buffer is wiped). Never fails.
  Status SetMemPass(std::string_view pass);
  // A copy of the in-memory password, or "password not set".
  Result<std::string> GetMemPass() const;

  Identity* GetIdentity() const { return me_; }
  void SetIdentity(Identity* identity) { me_ = identity; }
  Status SaveIdentity();

  void AddAdditionalPassword(std::string_view password);
  Result<std::vector<std::string>> GetAdditionalPasswords() const;
  Result<std::string> GetAdditionalPasswordAt(int64_t index) const;
  Status RemoveAdditionalPasswordAt(int64_t index);
  void ClearAdditionalPasswords();
  // Drops every password buffer; settings and identity stay.
  void Clean();

 private:
  friend Config& GetConfig();
  Config() = default;

  std::unique_ptr<SecureBuffer> memoryPassword_;
  std::vector<std::unique_ptr<SecureBuffer>> additionalPasswords_;
  Identity* me_ = nullptr;
};

// The singleton, created on first use with every field zero.
Config& GetConfig();

// The decoy-data random source: one generator, one lock held per draw.
// Seeded from the system's cryptographic source (decoy passwords must not be guessable).
uint64_t RandomUint64();
// Uniform integer in [0, n).
int64_t RandomIntn(int64_t n);

}  // namespace vesk::client
