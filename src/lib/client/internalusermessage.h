// InternalUserMessage: the plain view of one stored message, as the message
// database returns it and as a contact keeps its last message; and the two
// conversions between the wire UserMessage, the stored DbMessage and the view.
// Plain data; the functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/util/encoding.h"
#include "lib/util/json.h"
#include "messages.pb.h"

namespace vesk::client {

struct InternalUserMessage {
  bool Outbound = false;
  std::string Messagetype;
  std::string Message;
  std::optional<vesklib::ConversationStatus> Status;
  std::optional<vesklib::ContactCard> Contact;
  std::string ServerDeliveryUuid;
  uint64_t ServerDeliveryTimestamp = 0;
  std::vector<std::string> FilePaths;
  std::optional<vesklib::Location> CurrentLocation;
  Bytes Appdata;
  std::string Dbfile;  // the database id, not its path
  int64_t Dbid = 0;
};

// The stored form of a user message: its fields, the direction and the paths
// of the encrypted file copies; the files' contents are not kept.
vesklib::DbMessage UserMessageToDbMessage(bool outbound, const vesklib::UserMessage& um,
                                          const std::vector<std::string>& filepaths);
// The view of row `id` of database `dbFile`.
InternalUserMessage DbMessageToInternalUserMessage(int64_t id, const std::string& dbFile,
                                                   const vesklib::DbMessage& dbm);

// Record JSON: every member but "outbound" left out when empty.
OrderedJson InternalUserMessageToJson(const InternalUserMessage& m);
Result<InternalUserMessage> InternalUserMessageFromJson(const Json& j);

}  // namespace vesk::client
