/*
 * Carries a user message from its wire form to the database record, from the record to the plain
 * view, and from the view to record JSON and back. The optional parts (status, contact, location)
 * keep their presence throughout: a part that was absent stays absent instead of turning into an
 * empty one. Nothing is shared between calls, so each conversion depends on its arguments alone.
 */
#include "lib/client/internalusermessage.h"

#include "lib/client/protojson.h"
#include "lib/client/recordjson.h"

namespace vesk::client {

vesklib::DbMessage UserMessageToDbMessage(bool outbound, const vesklib::UserMessage& um,
                                          const std::vector<std::string>& filepaths) {
  vesklib::DbMessage d;
  d.set_outbound(outbound);
  d.set_type(um.type());
  d.set_data(um.data());
  // Copying without the test would create the submessage, and has_status() would then be true for
  // a message that came without a status.
  if (um.has_status()) *d.mutable_status() = um.status();
  if (um.has_contact()) *d.mutable_contact() = um.contact();
  for (const auto& p : filepaths) d.add_file_paths(p);
  if (um.has_current_location()) *d.mutable_current_location() = um.current_location();
  d.set_appdata(um.appdata());
  return d;
}

InternalUserMessage DbMessageToInternalUserMessage(int64_t id, const std::string& dbFile,
                                                   const vesklib::DbMessage& dbm) {
  InternalUserMessage m;
  m.Outbound = dbm.outbound();
  m.Messagetype = dbm.type();
  m.Message = dbm.data();
  if (dbm.has_status()) m.Status = dbm.status();
  if (dbm.has_contact()) m.Contact = dbm.contact();
  m.ServerDeliveryUuid = dbm.server_delivery_uuid();
  m.ServerDeliveryTimestamp = dbm.server_delivery_timestamp();
  m.FilePaths.assign(dbm.file_paths().begin(), dbm.file_paths().end());
  if (dbm.has_current_location()) m.CurrentLocation = dbm.current_location();
  m.Appdata = ToBytes(dbm.appdata());
  // The database id and the row id come from the caller, not from the record.
  m.Dbfile = dbFile;
  m.Dbid = id;
  return m;
}

namespace {
// A message's octets may be any bytes; in the record's text each invalid
// UTF-8 sequence becomes U+FFFD, so a binary payload never blocks storing its contact.
std::string ValidText(const std::string& s) {
  // The bytes 'a', 0xFF, 'b' come back as 'a', U+FFFD, 'b'. The strict default of dump would throw
  // on them.
  if (IsValidUtf8(s)) return s;
  return Json::parse(Json(s).dump(-1, ' ', false, Json::error_handler_t::replace)).get<std::string>();
}
}  // namespace

OrderedJson InternalUserMessageToJson(const InternalUserMessage& m) {
  OrderedJson j = OrderedJson::object();
  j["outbound"] = m.Outbound;
  PutString(j, "messagetype", m.Messagetype);
  PutString(j, "message", ValidText(m.Message));
  if (m.Status) j["conversation_status"] = ProtoToJson(*m.Status);
  if (m.Contact) j["contact"] = ProtoToJson(*m.Contact);
  PutString(j, "server_delivery_uuid", m.ServerDeliveryUuid);
  if (m.ServerDeliveryTimestamp) j["server_delivery_timestamp"] = m.ServerDeliveryTimestamp;
  PutStrings(j, "file_paths", m.FilePaths);
  if (m.CurrentLocation) j["current_location"] = ProtoToJson(*m.CurrentLocation);
  // Base64 keeps these bytes exact, unlike the message text, where invalid bytes are replaced.
  if (!m.Appdata.empty()) j["appdata"] = Base64Encode(m.Appdata);
  PutString(j, "dbfile", m.Dbfile);
  PutInt(j, "dbid", m.Dbid);
  return j;
}

namespace {
// Decodes into a local message first, so `out` changes only after a full decode. Without an object
// under the key it succeeds and leaves `out` alone.
template <typename T>
Status ReadProto(const Json& j, std::string_view key, std::optional<T>& out) {
  auto obj = ReadObject(j, key);
  if (!obj) return Fail(obj.error());
  if (!*obj) return {};
  T msg;
  if (auto st = ProtoFromJson(**obj, msg); !st) return st;
  out = std::move(msg);
  return {};
}
}  // namespace

Result<InternalUserMessage> InternalUserMessageFromJson(const Json& j) {
  if (!j.is_object()) return Fail("json: cannot unmarshal non-object into InternalUserMessage");
  InternalUserMessage m;
  // The braced list runs every reader, left to right, before the loop tests the first result. The
  // error reported is therefore the first in list order.
  for (Status st : {ReadBool(j, "outbound", m.Outbound), ReadString(j, "messagetype", m.Messagetype),
                    ReadString(j, "message", m.Message), ReadProto(j, "conversation_status", m.Status),
                    ReadProto(j, "contact", m.Contact), ReadString(j, "server_delivery_uuid", m.ServerDeliveryUuid),
                    ReadUint(j, "server_delivery_timestamp", m.ServerDeliveryTimestamp),
                    ReadStrings(j, "file_paths", m.FilePaths), ReadProto(j, "current_location", m.CurrentLocation),
                    ReadBytes(j, "appdata", m.Appdata), ReadString(j, "dbfile", m.Dbfile),
                    ReadInt(j, "dbid", m.Dbid)})
    if (!st) return Fail(st.error());
  return m;
}

}  // namespace vesk::client
