// The command tree as the user sees it: help texts, usage lines, flags,
// parser errors and the group commands' own actions. Runs without an identity,
// so each invocation carries an exempt word ("help", "identity", ...).
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support/home.h"

namespace vesk::testing {
namespace {

// True when one line of text contains every fragment.
bool LineWith(const std::string& text, std::initializer_list<std::string> fragments) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The fragments may stand in any order on the line, but they must share one line; matches
    // spread over several lines do not count.
    bool all = true;
    for (const auto& f : fragments) all = all && line.find(f) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// Runs the real program once per invocation and compares status, stdout and stderr with tables. A
// failed check in SetUp ends the test before its body, so an unusable home does not show up as a
// long list of wrong help texts.
class CommandTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(home_.usable()) << home_.Run({}).err; }
  // Turns a path such as "server list known" into the words help, server, list, known. An empty
  // path adds no word, which gives the root's help.
  RunResult Help(const std::string& path) {
    std::vector<std::string> args = {"help"};
    std::istringstream in(path);
    for (std::string w; in >> w;) args.push_back(w);
    return home_.Run(args);
  }
  // gtest builds a new fixture for each test, so no test sees files left by another.
  TempHome home_;
};

// Pins each command's usage line and its short description, the latter as its parent shows it. A
// command that is added or reworded needs its row here changed too.
TEST_F(CommandTreeTest, UsageLinesAndShortHelpOfEveryCommand) {
  // path is what follows "vesk help", usage is the whole usage line without the closing "[flags]",
  // and shortHelp is the text in the parent's list.
  struct Case { std::string path, usage, shortHelp; } cases[] = {
      {"contact", "vesk contact", "Managing contacts (list/show/delete/hide)"},
      {"contact delete", "vesk contact delete <name>", "Delete a contact and its pending invitations"},
      {"contact list", "vesk contact list", "List your contacts, numbered, with each one's public key"},
      {"contact show", "vesk contact show <name>", "Show a contact and the servers used with it"},
      {"history", "vesk history <contact>", "Show the conversation with a contact"},
      {"identity", "vesk identity", "Managing your identity(ies)"},
      {"identity create", "vesk identity create <nickname>", "Create your identity: a nickname and a new root key"},
      {"identity export", "vesk identity export", "Export your identity (not available yet: prints a notice)"},
      {"identity import", "vesk identity import", "Import an identity (not available yet: prints a notice)"},
      {"invitation", "vesk invitation", "Make a contact by exchanging files or QR codes (create/answer/accept/finalize)"},
      {"invitation accept", "vesk invitation accept <reply_file>",
       "Accept a reply (STEP_3): generate your full keypairs and produce a confirmation file"},
      {"invitation answer", "vesk invitation answer <invitation_file> [CSV my servers uids]",
       "Answer an invitation (STEP_2): generate your keypairs and produce a reply file"},
      {"invitation check", "vesk invitation check <invitation_file>", "Inspect an invitation file and display its contents"},
      {"invitation create", "vesk invitation create <contact name> [CSV my servers uids]",
       "Create an invitation (STEP_1): generates a temporary keypair and invitation payload"},
      {"invitation finalize", "vesk invitation finalize <confirmation_file>",
       "Finalize an invitation (STEP_4): import the initiator's keys and activate the contact"},
      {"longpoll", "vesk longpoll", "Wait for messages on every server and keep them in the inbox"},
      {"queue", "vesk queue", "Messages kept while their server was unreachable (list/retry/drop)"},
      {"queue drop", "vesk queue drop <contact>", "Give up the contact's queued messages"},
      {"queue retry", "vesk queue retry <contact>", "Post the contact's queued messages now"},
      {"send", "vesk send <contact> <message>", "Sending a message to one of your contacts"},
      {"sendFile", "vesk sendFile <contact> <filename>", "Sending a file to one of your contacts"},
      {"server", "vesk server", "Managing message servers"},
      {"server add", "vesk server add <name> <url> [publicKey]", "Register a message server under a name"},
      {"server list", "vesk server list <subcommand>", "List your message servers"},
      {"server list known", "vesk server list known", "List the servers your identity file knows of"},
      {"server list messaging", "vesk server list messaging", "List your message servers with their key length"},
      {"server list owned", "vesk server list owned", "List your message servers by name and URL"},
      {"server remove", "vesk server remove <name>", "Remove a message server by name"},
      {"server-invitation", "vesk server-invitation", "Make a contact through a server and a short link (create/get)"},
      {"server-invitation create", "vesk server-invitation create <contact name> <CSV my servers uids>",
       "Create and publish an invitation via server (STEP_1)"},
      {"server-invitation get", "vesk server-invitation get <url>", "Retrieve and answer an invitation from a server (STEP_2)"},
      {"wipe", "vesk wipe", "Delete your contacts, servers and messages (keeps the identity file)"},
  };
  // Two runs per row: the help of the command itself for the usage line, then the help of its
  // parent for the short text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Help(c.path);
    EXPECT_EQ(r.status, 0) << r.err;
    // Heading, two-space indent and line end are all part of the match, so a usage line with
    // additional words does not pass.
    EXPECT_NE(r.out.find("Usage:\n  " + c.usage + " [flags]\n"), std::string::npos) << r.out;
    // The short help is what the parent lists next to the command's name.
    auto parentPath = c.path.substr(0, c.path.rfind(' ') == std::string::npos ? 0 : c.path.rfind(' '));
    // Splits at the last blank: "server list known" has the parent "server list" and the name
    // "known". A path without a blank, such as "wipe", has the empty path as its parent, which is
    // the root, and is itself the name.
    auto name = c.path.substr(c.path.rfind(' ') == std::string::npos ? 0 : c.path.rfind(' ') + 1);
    auto parent = Help(parentPath);
    // The blanks around the name stop "server" from being found in the line of
    // "server-invitation". Name and description must be on the same line, so a description listed
    // beside the wrong command fails.
    EXPECT_TRUE(LineWith(parent.out, {"  " + name + " ", c.shortHelp})) << parent.out;
  }
}

// The texts are compared character by character, line breaks included, so rewording a long help
// means changing it here as well.
TEST_F(CommandTreeTest, LongHelpTextsVerbatim) {
  // Most rows run on to the "Usage:" heading, which also proves that nothing was inserted between
  // the description and the usage. The row for "server remove" covers only the start of its text.
  struct Case { std::string path, text; } cases[] = {
      {"", "vesk : a command line tool for the Vesk messaging protocol\n"
           "It allows to send text or files, and check for incoming messages.\n\nUsage:\n"},
      {"invitation accept",
       "Accept the contact's reply and complete the initiator side (STEP_3 of the invitation handshake).\n\n"
       "Reads the contact's reply .vkiv file (their ContactCard), generates your full keypairs and\n"
       "Double-Ratchet keys, and writes your ContactCard to a confirmation .vkiv file (or QR code)\n"
       "that must be sent back to the contact.\n\n"
       "The contact will then run 'invitation finalize' on it to complete the setup.\n\nUsage:\n"},
      {"invitation answer",
       "Answer an invitation received from a contact (STEP_2 of the invitation handshake).\n\n"
       "Reads the initiator's .vkiv invitation file, generates your full keypairs, and writes\n"
       "your ContactCard to a reply .vkiv file (or QR code) that must be sent back to the initiator.\n\n"
       "Server UIDs are optional; provide them to let the initiator poll for your reply on those servers.\n\nUsage:\n"},
      {"invitation check",
       "Inspect a .vkiv invitation file and display its contents.\n\nThe file can be:\n"
       "  - An invitation payload (STEP_1, from an initiator) \u2192 answer with 'invitation answer'\n"
       "  - A contact card reply (STEP_2, from an invitee) \u2192 accept with 'invitation accept'\n"
       "  - A full contact card (STEP_3, from an initiator) \u2192 finalize with 'invitation finalize'\n\nUsage:\n"},
      {"invitation create",
       "Create an invitation for a new contact (STEP_1 of the invitation handshake).\n\n"
       "Only a temporary public key and the invitation message are shared at this stage \u2014\n"
       "your full identity keypairs are generated later in STEP_3, after the contact replies.\n\n"
       "The output .vkiv file (or QR code) must be transmitted to the contact out-of-band\n"
       "(file transfer, QR scan, Bluetooth, etc.).  The contact will run 'invitation answer'\n"
       "on it to produce their reply.\n\n"
       "Server UIDs are optional for file-based exchange; provide them to enable background\n"
       "polling for the contact's reply on those servers.\n\nUsage:\n"},
      {"invitation finalize",
       "Finalize the invitation handshake on the invitee side (STEP_4).\n\n"
       "Reads the initiator's confirmation .vkiv file (their full ContactCard) and activates\n"
       "the contact. The contact is now fully ready for encrypted messaging.\n\n"
       "A step-4 confirmation message is sent automatically when background polling is active.\n\nUsage:\n"},
      {"server-invitation create",
       "Create an invitation and publish it to a server (STEP_1 of the invitation handshake).\n\n"
       "Generates a temporary keypair, posts the InvitationInitPayload to the server, and\n"
       "prints a vesk:// shortcode URL that you can share with the contact out-of-band.\n\nUsage:\n"},
      {"server-invitation get",
       "Retrieve an InvitationInitPayload from the server using a vesk:// shortcode URL\n"
       "and interactively answer it (STEP_2 of the invitation handshake).\n\nUsage:\n"},
      {"server remove", "Removes the first registered server with that name. Contacts that use it can no longer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Help(c.path);
    EXPECT_EQ(r.status, 0);
    // Compares only as many characters as the row holds: the output must begin with the text and
    // may go on with flags and subcommands. Output shorter than the row fails, since substr then
    // returns less.
    EXPECT_EQ(r.out.substr(0, c.text.size()), c.text);
  }
  // Every command says something of its own: no two share a long text.
  std::map<std::string, std::string> seen;
  for (const char* path : {"wipe", "server add", "server list", "contact", "contact list", "identity create",
                           "longpoll", "send", "sendFile", "server", "invitation", "server-invitation"}) {
    std::string text = Help(path).out;
    // Keeps what stands before the usage heading. The usage part names the command and would make
    // every output unique, hiding a repeated description.
    text = text.substr(0, text.find("\n\nUsage:"));
    EXPECT_FALSE(text.empty()) << path;
    // emplace leaves an existing entry in place and returns it, so the message can name the
    // command that had the text first.
    auto [it, fresh] = seen.emplace(text, path);
    EXPECT_TRUE(fresh) << path << " repeats the text of " << it->second;
  }
}

// Reads flags from the help output, not from the parser: names, value types, defaults, and which
// commands show which flags.
TEST_F(CommandTreeTest, FlagsNamesDefaultsAndInheritance) {
  // In present, a bar separates two pieces that must be on one line; what lies between them is
  // free. "--output string|(default \"file\")" thus checks the flag and its default without
  // repeating the description. Entries in absent are plain text.
  struct Case { std::string path; std::vector<std::string> present, absent; } cases[] = {
      {"", {"-i, --identity string|Identity file to use", "--config string|config file (default is $HOME/.vesk.yaml)",
            "--version|print the version of vesk", "-h, --help|help for vesk"}, {"--toggle", "-t,"}},
      {"send", {"-p, --serverpath string|choose server or serverlist for transmission (default \"a\")",
                "-i, --identity string|Identity file to use", "--config string", "-h, --help"}, {"--toggle"}},
      {"identity create", {"--force|Overwrite existing identiy"}, {"--toggle", "-f,"}},
      {"invitation accept", {"--output string|output format: qr or file (default \"file\")"}, {"--my-nickname"}},
      {"invitation answer", {"--my-nickname string|present another nickname for that contact",
                             "--contact-nickname string|override the contact nickname from the invitation",
                             "--output string|(default \"file\")"}, {"--message"}},
      {"invitation create", {"--my-nickname string", "--output string", "--message string|invitation message for the contact"},
       {"--contact-nickname"}},
      {"longpoll", {"-e, --exit-on-message|Listen for a single message and exit"}, {}},
      {"server add", {"--description string|server description"}, {}},
      {"server-invitation", {"--my-nickname string", "--format string|choose output format : qr, file, srv (default \"f\")"}, {}},
      {"server-invitation create", {"--my-nickname string", "--format string|(default \"f\")"}, {"--accept"}},
      {"server-invitation get", {"-y, --accept|automatically accept the invitation", "--my-nickname string", "--format string"}, {}},
      {"server list known", {"-i, --identity string", "--config string"}, {"--toggle", "--description"}},
      {"contact show", {"-i, --identity string"}, {"--toggle"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto out = Help(c.path).out;
    for (const auto& p : c.present) {
      // Without a bar the whole entry is one fragment. With one, the two sides become two
      // fragments, and the bar itself is not searched for.
      auto bar = p.find('|');
      if (bar == std::string::npos)
        EXPECT_TRUE(LineWith(out, {p})) << p << "\n" << out;
      else
        EXPECT_TRUE(LineWith(out, {p.substr(0, bar), p.substr(bar + 1)})) << p << "\n" << out;
    }
    // Searched in the whole output, not line by line, so an absent flag must not be mentioned in
    // the description either. "--toggle" is absent even for the root, which accepts it all the
    // same, as ParserOutcomes shows.
    for (const auto& a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << a;
  }
}

// There are two ways to ask for the same text, and they must give identical output, so tests that
// use Help cover the flag form as well.
TEST_F(CommandTreeTest, HelpFlagOnCommandsAndTheHelpCommandAgree) {
  // These paths all contain the word "identity", which lets them run in a home where no identity
  // exists.
  for (const char* path : {"identity", "identity create", "identity export"}) {
    std::vector<std::string> args;
    std::istringstream in(path);
    for (std::string w; in >> w;) args.push_back(w);
    for (const char* flag : {"-h", "--help"}) {
      // A copy for each flag; appending to args itself would leave "-h" in place when "--help" has
      // its turn.
      auto withFlag = args;
      withFlag.push_back(flag);
      auto r = home_.Run(withFlag);
      EXPECT_EQ(r.status, 0) << path;
      EXPECT_EQ(r.out, Help(path).out) << path << " " << flag;
    }
  }
  // -h on a leaf whose arguments carry an exempt word.
  auto r = home_.Run({"send", "bob", "help", "-h"});
  // Here "help" is only the message argument of send. The flag has to win over running the
  // command, so nothing is sent and the help of send is printed.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Help("send").out);
}

// One table for what the parser accepts, refuses and suggests. Many rows carry a word such as
// "help" or "identity" only so that the run gets past the identity check; in those rows it is not
// what is being tested.
TEST_F(CommandTreeTest, ParserOutcomes) {
  // out ending in a newline is the complete expected output; otherwise it is a part that must
  // occur. err is always a part. A row with status 0 must have a non-empty out, because its last
  // character is looked at below.
  struct Case { std::vector<std::string> args; int status; std::string out, err; } cases[] = {
      // An unknown word right after the program name is a parser error.
      {{"frobnicate", "help"}, 1, "", "unknown command \"frobnicate\""},
      {{"--bogus", "help"}, 1, "", "unknown flag: --bogus"},
      // toggle is the root's alone.
      {{"-t", "help"}, 0, "Usage:\n  vesk [flags]", ""},
      {{"--toggle", "help"}, 0, "Usage:\n  vesk [flags]", ""},
      {{"send", "-t", "help"}, 1, "", "unknown flag: -t"},
      {{"server", "--toggle", "identity"}, 1, "", "unknown flag: --toggle"},
      {{"identity", "create", "-t"}, 1, "", "unknown flag: -t"},
      // Wrong values and missing values.
      {{"identity", "create", "--force=maybe"}, 1, "", "--help' for usage."},
      {{"send", "help", "-p"}, 1, "", "--help' for usage."},
      {{"help", "-i"}, 1, "", "--help' for usage."},
      // Group commands run their own action and ignore one unknown word.
      {{"identity"}, 0, "identity called\n", ""},
      {{"identity", "frobnicate"}, 0, "identity called\n", ""},
      {{"server", "frobnicate", "identity"}, 0, "server called\n", ""},
      {{"contact", "frobnicate", "help"}, 0, "contact called\n", ""},
      {{"invitation", "help"}, 0, "invitation called\n", ""},
      {{"server-invitation", "x", "identity"}, 0, "server invitation called\n", ""},
      // Values outside a flag's completion choices are taken (--format has no effect).
      {{"server-invitation", "--format", "x", "identity"}, 0, "server invitation called\n", ""},
      {{"identity", "export"}, 0, "export called\n", ""},
      // A command refuses words beyond its usage line; a group offers the command a typo meant.
      {{"identity", "import", "extra"}, 1, "", "too many arguments for vesk identity import"},
      {{"server", "ad", "identity"}, 1, "", "Did you mean this?\n\tadd"},
      {{"sned", "help"}, 1, "", "unknown command \"sned\" for \"vesk\"\n\nDid you mean this?\n\tsend"},
      // After "--" every word is an argument, even one that looks like a flag.
      {{"server", "--", "-t", "help"}, 0, "server called\n", ""},
      {{"identity", "x", "--", "--bogus"}, 0, "identity called\n", ""},
      {{"--", "frobnicate", "help"}, 1, "", "unknown command \"frobnicate\""},
      // Flags inherited everywhere, in any position.
      {{"identity", "--identity", "x", "--config", "/nowhere"}, 0, "identity called\n", ""},
      // The help command.
      {{"help", "nosuchcommand"}, 1, "", "Unknown help topic \"nosuchcommand\""},
      {{"help", "server", "frobnicate"}, 0, "Usage:\n  vesk server [flags]", ""},
      {{"help", "help"}, 0, "Usage:\n  vesk help [command...] [flags]", ""},
      {{"completion", "tcsh"}, 1, "", "unknown shell"},
      {{"completion"}, 0, "Usage:\n  vesk completion [flags]", ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // Shows the words of the row in any failure message, since the rows have no names.
    SCOPED_TRACE(joined);
    auto r = home_.Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // "identity called\n" must be all that is printed, so a group that also printed its help would
    // fail. "Usage:\n  vesk [flags]" has no closing newline and may be surrounded by the rest of
    // the help.
    if (c.status == 0 && c.out.back() == '\n')
      EXPECT_EQ(r.out, c.out);
    else
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    // An empty err is found in every text, so rows that expect success say nothing about stderr.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Errors belong on stderr alone: a failed command leaves stdout empty, so a script that reads
    // it does not take a message for a result. The find above cannot check this, because an empty
    // out matches anything.
    if (c.status != 0) EXPECT_EQ(r.out, "");
  }
}

// Covers the order of the list, which the row-by-row checks above do not: they find a command
// wherever it stands.
TEST_F(CommandTreeTest, RootHelpListsEveryTopLevelCommandInOrder) {
  auto out = Help("").out;
  // Sorted by name, with the built-in "completion" and "help" in their places among the others. A
  // new top-level command belongs here at its sorted position.
  std::vector<std::string> names = {"completion", "contact", "help",     "history", "identity",          "invitation",
                                    "longpoll",   "queue",   "send",     "sendFile", "server", "server-invitation", "wipe"};
  size_t last = 0;
  for (const auto& n : names) {
    // Starts at the previous hit, so a command listed too early is not found and the test fails.
    // The line break and two blanks tie the match to the start of a list line, and the blank after
    // the name keeps "send" from matching "sendFile".
    auto pos = out.find("\n  " + n + " ", last);
    // ASSERT, because going on from a missing position would make every later search meaningless.
    ASSERT_NE(pos, std::string::npos) << n << "\n" << out;
    // One past the line break that was matched: the same line cannot match again, while the break
    // before the next line is still ahead.
    last = pos + 1;
  }
}

}  // namespace
}  // namespace vesk::testing
