// Shared steps of the file-based invitation commands.
#pragma once

#include <string>

#include "cmd/commands.h"
#include "lib/util/encoding.h"

namespace vesk::cmd {

// Checks the argument, the file's existence, then reads it; any failure is a
// fatal log line. A PNG image is decoded as the QR code it holds.
Bytes ReadExchangeFile(const Args& args, const std::string& missingMessage);

// A failed save loses the contact just made: report it instead of carrying on.
void SaveIdentityOrDie(client::Identity& id);

// Splits a CSV of server uids at every ","; pieces are kept as typed.
std::vector<std::string> SplitServerList(const std::string& csv);

}  // namespace vesk::cmd
