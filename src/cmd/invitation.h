// Shared steps of the file-based invitation commands.
#pragma once

#include <string>

#include "cmd/commands.h"
#include "lib/exchangefile.h"
#include "lib/util/encoding.h"

namespace vesk::cmd {

// Checks the argument, the file's existence, then reads it; any failure is a
// fatal log line. A PNG image is decoded as the QR code it holds.
Bytes ReadExchangeFile(const Args& args, const std::string& missingMessage);

// ReadExchangeFile, then the record when the file is of the kind `wanted`
// (Invitation, Answer or Confirmation). A file of another kind ends the run
// saying what it is and which command takes it; one of no kind, with the
// decoder's error.
ExchangeFile ReadExchangeFileOf(const Args& args, const std::string& missingMessage, ExchangeFileKind wanted);

// A failed save loses the contact just made: report it instead of carrying on.
void SaveIdentityOrDie(client::Identity& id);

// The base of an exchange file's name: the two names joined by "-", each
// made safe as a file name (a peer chooses its own), then `suffix`.
std::string ExchangeFileBase(const std::string& myName, const std::string& contactName, const std::string& suffix = "");

// Undoes the contact just made for an exchange file that could not be
// written, then ends the run with the write's error.
[[noreturn]] void FailExchangeWrite(client::Identity& id, const client::PeerPtr& peer, const Error& error);

// Whether --output asks for a QR-code PNG: only the exact value "qr" does.
// Any other value means a .vkiv file; one but "file" gets a warning line.
bool WantsQrOutput(const Invocation& in);

// One warning line when `name`, a contact's name or the name it presents, is
// not one of our contacts' names but looks like one once invisible
// characters and letter case are set aside ("Alice" and "Alice" followed by a
// zero-width space). Contacts of invitation `invitationId` are not compared.
void WarnLookalike(client::Identity& id, const std::string& name, const std::string& invitationId);

// Splits a CSV of server uids at every ","; pieces are kept as typed.
std::vector<std::string> SplitServerList(const std::string& csv);

}  // namespace vesk::cmd
