// The JSON records the client reads back from its own files: the first octet
// picks the record, the rest is its text. No input may crash a reader; an
// accepted record must write out, read back, and write out the same text again
// (carried-only fields kept, unknown keys dropped on the first write).
//
// The configuration is only read from a file, so it goes through a scratch
// file on the fastest temporary folder at hand.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "lib/client/config.h"
#include "lib/client/identity.h"
#include "lib/client/internalusermessage.h"
#include "lib/client/pollingjobs.h"
#include "lib/client/peer.h"
#include "lib/client/recordjson.h"
#include "lib/client/server.h"
#include "lib/client/serverlist.h"

using namespace vesk;
using namespace vesk::client;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Reads text with `decode` (text -> Result<T>) and writes with `encode`
// (T -> OrderedJson); checks the second write equals the first.
template <typename Decode, typename Encode>
void RoundTrip(std::string_view text, Decode decode, Encode encode) {
  auto first = decode(text);
  if (!first) return;
  auto once = DumpJson(encode(*first));
  Check(once.has_value());  // every string read from JSON is valid UTF-8
  auto second = decode(*once);
  Check(second.has_value());
  auto twice = DumpJson(encode(*second));
  Check(twice.has_value() && *twice == *once);
}

// The record readers as the stores call them: text that must hold an object, then the record.
template <typename FromJson>
auto Object(FromJson fromJson) {
  return [fromJson](std::string_view text) -> decltype(fromJson(Json())) {
    auto j = ParseJsonObject(text);
    if (!j) return std::unexpected(j.error());
    return fromJson(*j);
  };
}

// --- configuration ---------------------------------------------------------

const std::string& ScratchDir() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string* dir = new std::string([] {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "vesk-fuzz-config-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    std::atexit([] { std::filesystem::remove_all(ScratchDir()); });
    return tmpl;
  }());
  return *dir;
}

void WriteText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  Check(out.good());
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Load decodes into the single instance and leaves absent keys alone, so each
// run starts from the zero configuration the process starts with.
void ResetConfig(Config& c) {
  c.SavePassword = false;
  c.SavedPassword.clear();
  c.PasswordTip.clear();
  c.PasswordTipUnlock.clear();
  c.IdentityFile.clear();
  c.StoragePath.clear();
  c.MaxIdsPerUser = 0;
  c.MsgDbRollingPeriod = 0;
  c.Chunksize = 0;
  c.DbSize = 0;
  c.UserAgent.clear();
  c.ServerPollInterval = 0;
  c.HttpTimeOut = 0;
  c.HttpLongPoll = 0;
  c.LastOpenChat.clear();
  c.SoundNotificationEnable = false;
  c.DefaultNotificationSound.clear();
  c.NotificationVibeEnable = false;
  c.DefaultNotificationVibe.clear();
  c.NotificationLEDEnable = false;
  c.DefaultNotificationLEDColor.clear();
  c.VisualNotificationEnable = false;
  c.VisualNotificationModes.clear();
  c.PrivateChatNotificationsEnable = false;
  c.GroupChatNotificationsEnable = false;
  c.ChannelNotificationsEnable = false;
  c.Language.clear();
  c.Theme.clear();
  c.FingerprintEnable = false;
  c.ShowFavoriteContacts = false;
  c.NightModeEnable = false;
  c.DbSuffix.clear();
}

void ConfigRecord(std::string_view text) {
  Config& cfg = GetConfig();
  const std::string in = ScratchDir() + "/cli-config";
  const std::string out = ScratchDir() + "/cli-config.out";
  WriteText(in, text);
  ResetConfig(cfg);
  if (!cfg.Load(in)) return;
  // A loaded configuration is valid, with its time-outs defaulted.
  Check(cfg.Validate().has_value() && cfg.HttpTimeOut > 0 && cfg.HttpLongPoll > 1);
  Check(cfg.Save(out).has_value());
  const std::string once = ReadText(out);
  ResetConfig(cfg);
  Check(cfg.Load(out).has_value());
  Check(cfg.Save(out).has_value());
  Check(ReadText(out) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      ConfigRecord(text);
      break;
    case 1:
      RoundTrip(text, UnmarshalServer, ServerToJson);
      break;
    case 2:
      RoundTrip(text, Object(ServerListFromJson), ServerListToJson);
      break;
    case 3:
      RoundTrip(text, UnmarshalPeer, PeerToJson);
      break;
    case 4:
      RoundTrip(text, Object(IdentityFromJson), [](const std::shared_ptr<Identity>& id) { return IdentityToJson(*id); });
      break;
    case 5:
      RoundTrip(text, Object(InternalUserMessageFromJson), InternalUserMessageToJson);
      break;
    case 6:
      RoundTrip(text, Object(RequestsJobFromJson), RequestsJobToJson);
      break;
    case 7:
      RoundTrip(text, Object(BackgroundJobFromJson), BackgroundJobToJson);
      break;
  }
  return 0;
}
