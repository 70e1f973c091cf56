// Server: the client's record of one message server (where it is, how to log
// in, its public key and the key pair this client uses toward it), its JSON
// form, its textual forms (URL, uid, vesk URL) and the constructors that parse
// them. Plain data without a lock: one thread at a time; the stores serialise
// their own access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/keypair.h"
#include "lib/util/json.h"
#include "lib/util/time.h"
#include "messages.pb.h"

namespace vesk::client {

struct Server {
  std::string Name;
  std::string Description;
  std::string PublicKey;  // the server's key, as it announces it
  std::string Url;        // base URL, scheme included
  std::string Login;
  std::string Password;
  bool Presence = false;          // carried only
  Time LastCheck;                 // carried only
  int64_t Uptime = 0;             // carried only; nanoseconds
  std::optional<KeyPair> UserKp;  // this client's pair toward the server
  std::optional<KeyPair> ManagerKp;  // carried only
  std::string Country;               // carried only
  int64_t AllowedDelay = 0;          // carried only
  bool Backup = false;               // carried only
  bool WebRTC = false;               // carried only

  // Login + ":" + Password + "@" + Url when either is set, else Url.
  std::string GetUid() const;
  // "vesk://" + uid with its first "://" written "//": the form CreateServerFromVeskUrl reads.
  std::string GetVeskUrl() const;
  // A card with name, description, public key, url, login and password; no key pair, no signature.
  vesklib::ServerCard GetServerCard() const;
};

// Name = Url = url; a fresh UserKp.
Result<Server> CreateServerFromUrl(const std::string& url);
// Name = uid; Url, Login and Password parsed from it; a fresh UserKp.
Result<Server> CreateServerFromUid(const std::string& uid);
// Drops the first seven characters, restores the first "//" to "://", reads the rest as a uid.
Result<Server> CreateServerFromVeskUrl(const std::string& veskUrl);
// The link's text before its first "?" read as a vesk URL.
Result<Server> CreateServerFromInvitationLink(const std::string& link);

// Asks the server for its key (GET /id) and compares it with the record's:
// a kKeyMismatch error naming the server (never its login or password) when
// they differ. A record without a key yet, or a server that does not answer
// with one, gives no mismatch; transport errors are returned as they are.
Status CheckServerKey(const Server& server);

// Record JSON: every key but "last_check" left out when empty.
OrderedJson ServerToJson(const Server& s);
// Unknown keys are ignored; a value of the wrong type is an error.
Result<Server> ServerFromJson(const Json& j);
Result<std::string> MarshalServer(const Server& s);
Result<Server> UnmarshalServer(std::string_view text);

}  // namespace vesk::client
