// What consuming the inbox shows the user, shared by the consumption and the
// journal that completes a stopped one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::client::helpers {

// One stored message as the user is shown it: the contact it came from (its
// name here) and its text.
struct ReceivedLine {
  std::string contact;
  std::string text;
  // Where the received files were written, in the message's order.
  std::vector<std::string> files = {};
  // The overview line, "<contact name> > <text>".
  std::string Line() const { return contact + " > " + text; }
  bool operator==(const ReceivedLine&) const = default;
};

// How far a file arriving in chunks got with this consumption.
struct FileProgress {
  std::string contact;
  std::string name;  // as sent: not for a terminal as it is
  uint64_t have = 0;
  uint64_t size = 0;
  bool complete = false;
};

// What a consumption shows the user: one line per stored message.
struct InboxLines {
  std::vector<ReceivedLine> messages;
  // Contacts (their names) whose invitation this consumption completed.
  std::vector<std::string> newContacts;
  // Files arriving in chunks that this consumption moved on, in order.
  std::vector<FileProgress> files;
  // For standard error, never holding content: messages dropped as
  // tampered, damaged or from no known contact (the run still succeeds) ...
  std::vector<std::string> warnings;
  // ... and an inbox file that could not be read and was set aside (the run
  // goes on with the others and then fails).
  std::vector<std::string> errors;
};

}  // namespace vesk::client::helpers
