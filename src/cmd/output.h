// The two forms of a command's results on standard output: the plain lines
// people read, or, with the global --json flag, one JSON object per line for
// scripts. JSON is written with every non-ASCII character escaped, so it is
// safe on a terminal whatever a peer sent; invalid UTF-8 becomes U+FFFD.
// Errors stay on standard error as text in both forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/client/helpers/consumption.h"
#include "lib/client/identity.h"
#include "lib/util/json.h"

namespace vesk::cmd {

// Set once from the command line, before the command runs.
void SetJsonOutput(bool on);
bool JsonOutput();

// Writes obj as one line on standard output.
void PrintJson(const OrderedJson& obj);

// A time in whole seconds since the epoch as RFC 3339 text (UTC), or null for 0 (unknown).
OrderedJson JsonTime(uint64_t seconds);

// One stored server: {"name","url","uid","public_key"} (the key null when unknown).
void PrintServerJson(const client::Server& s);

// A received message, as the plain run and the following receiver show it:
// a "<contact> > <text>" line, or {"type":"message","contact":...,"text":...}.
void PrintReceived(const client::helpers::ReceivedLine& m);

// "YYYY/MM/DD HH:MM:SS" in local time, as the log lines show it.
std::string LocalTime(uint64_t seconds);

// text as a QR code drawn with block characters, white on black whatever
// the terminal's colours, for a phone to read off the screen; nullopt when
// it does not fit one symbol.
std::optional<std::string> TerminalQr(const std::string& text);

// The line saying an invitation is complete and the contact can be written to,
// on standard error (with --json, a record on standard output).
void PrintNewContact(const std::string& name);

}  // namespace vesk::cmd
