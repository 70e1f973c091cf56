/*
 * Builds server records from their textual forms and turns records back into text and JSON. The
 * parsing constructors form a chain: an invitation link is cut down to a vesk URL, that is
 * rewritten into a uid, and the uid is split into login, password and URL. The key pair is
 * generated at the end of that chain, or directly for a plain URL. ServerToJson and ServerFromJson
 * use the same keys, so a field added to one belongs in the other too.
 */
#include "lib/client/server.h"

#include <vector>

#include "lib/client/recordjson.h"
#include "lib/http.h"

namespace vesk::client {

namespace {
// Empty pieces are kept, so the result has at least one element: "" gives {""} and "bob:" gives
// {"bob", ""}. CreateServerFromUid relies on this when it reads the first piece unchecked.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string UidOf(const std::string& url, const std::string& login, const std::string& password) {
  if (login.empty() && password.empty()) return url;
  return login + ":" + password + "@" + url;
}
}  // namespace

std::string Server::GetUid() const { return UidOf(Url, Login, Password); }

std::string Server::GetVeskUrl() const {
  std::string uid = GetUid();
  auto pos = uid.find("://");
  if (pos != std::string::npos) uid.erase(pos, 1);
  return "vesk://" + uid;
}

vesklib::ServerCard Server::GetServerCard() const {
  vesklib::ServerCard c;
  c.set_name(Name);
  c.set_description(Description);
  c.set_public_key(PublicKey);
  c.set_url(Url);
  c.set_login(Login);
  c.set_password(Password);
  return c;
}

Result<Server> CreateServerFromUrl(const std::string& url) {
  auto kp = NewKeyPair();
  if (!kp) return Fail(kp.error());
  Server s;
  s.Name = url;
  s.Url = url;
  s.UserKp = std::move(*kp);
  return s;
}

Result<Server> CreateServerFromUid(const std::string& uid) {
  auto pieces = Split(uid, '@');
  std::vector<std::string> credentials;
  if (pieces.size() == 2) {
    credentials = Split(pieces[0], ':');
    // "login@url" has no password separator; no form of a uid is written that way.
    if (credentials.size() < 2) return Fail("invalid server uid: no \":\" between login and password");
  }
  // Generated after the credentials check, so a malformed uid fails before a key pair is made.
  auto kp = NewKeyPair();
  if (!kp) return Fail(kp.error());
  Server s;
  s.Name = uid;
  s.UserKp = std::move(*kp);
  if (pieces.size() == 2) {
    s.Url = pieces[1];
    s.Login = credentials[0];
    s.Password = credentials[1];  // further colons cut the password short
  } else if (pieces.size() == 1) {
    s.Url = uid;
  } else {
    s.Url = pieces[0];
  }
  return s;
}

Result<Server> CreateServerFromVeskUrl(const std::string& veskUrl) {
  // Keeps substr(7) within the string, since it throws past the end; exactly seven characters give
  // an empty uid.
  if (veskUrl.size() < 7) return Fail("invalid vesk URL: shorter than \"vesk://\"");
  std::string uid = veskUrl.substr(7);
  auto pos = uid.find("//");
  if (pos != std::string::npos) uid.replace(pos, 2, "://");
  return CreateServerFromUid(uid);
}

Result<Server> CreateServerFromInvitationLink(const std::string& link) {
  // Without a "?" find returns npos, and substr then takes the whole link.
  return CreateServerFromVeskUrl(link.substr(0, link.find('?')));
}

// The password and both key pairs go into the result, so it must be handled as a secret.
OrderedJson ServerToJson(const Server& s) {
  OrderedJson j = OrderedJson::object();
  PutString(j, "name", s.Name);
  PutString(j, "description", s.Description);
  PutString(j, "public_key", s.PublicKey);
  PutString(j, "url", s.Url);
  PutString(j, "login", s.Login);
  PutString(j, "password", s.Password);
  PutBool(j, "presence", s.Presence);
  PutTime(j, "last_check", s.LastCheck);
  PutInt(j, "uptime", s.Uptime);
  PutKeyPair(j, "user_kp", s.UserKp);
  PutKeyPair(j, "manager_kp", s.ManagerKp);
  PutString(j, "country", s.Country);
  PutInt(j, "allowed_delay", s.AllowedDelay);
  PutBool(j, "backup", s.Backup);
  PutBool(j, "webrtc", s.WebRTC);
  return j;
}

Result<Server> ServerFromJson(const Json& j) {
  if (!j.is_object()) return Fail("json: cannot unmarshal non-object into Server");
  Server s;
  // The braced list runs every reader before the loop starts, in the order written, so the error
  // returned is the first in that order; the partly filled record is then dropped.
  for (Status st : {ReadString(j, "name", s.Name), ReadString(j, "description", s.Description),
                    ReadString(j, "public_key", s.PublicKey), ReadString(j, "url", s.Url),
                    ReadString(j, "login", s.Login), ReadString(j, "password", s.Password),
                    ReadBool(j, "presence", s.Presence), ReadTime(j, "last_check", s.LastCheck),
                    ReadInt(j, "uptime", s.Uptime), ReadKeyPair(j, "user_kp", s.UserKp),
                    ReadKeyPair(j, "manager_kp", s.ManagerKp), ReadString(j, "country", s.Country),
                    ReadInt(j, "allowed_delay", s.AllowedDelay), ReadBool(j, "backup", s.Backup),
                    ReadBool(j, "webrtc", s.WebRTC)})
    if (!st) return Fail(st.error());
  return s;
}

Result<std::string> MarshalServer(const Server& s) { return DumpJson(ServerToJson(s)); }

Result<Server> UnmarshalServer(std::string_view text) {
  auto j = ParseJsonObject(text);
  if (!j) return Fail(j.error());
  return ServerFromJson(*j);
}

Status CheckServerKey(const Server& server) {
  // Returns before the request, so a record without a key causes no network traffic.
  if (server.PublicKey.empty()) return {};
  auto doc = HttpGetId(server.Url);
  if (!doc) return Fail(doc.error());
  auto it = doc->find("publicKey");
  if (it == doc->end() || it->second.empty() || it->second == server.PublicKey) return {};
  return Fail(ErrorKind::kKeyMismatch,
              "server " + server.Name + " (" + server.Url + ") answers with a key that differs from the one on record");
}

}  // namespace vesk::client
