// Build-time generator of the installed documentation: the shell completion
// scripts and the manual page, from the same command table the program
// parses with, so what is installed describes exactly the binary beside it.
// Runs no command and touches no home folder.
//
//   vesk-gendocs OUT completion <bash|zsh|fish>   the script
//   vesk-gendocs OUT man | man-server             vesk(1) or vesk-server(1) in roff
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <CLI/CLI.hpp>

#include "cmd/completion.h"
#include "cmd/tree.h"
#include "server/flags.h"

using namespace vesk::cmd;

namespace {

// Roff text: a backslash must be doubled, a line starting with "." or "'"
// would be read as a request, and roff reads bytes, not UTF-8, so other
// characters are written as \[uXXXX].
std::string Roff(std::string_view text) {
  std::string out;
  // The first character counts as a line start even when the result is spliced into the middle of
  // a line, as the default value in Flags is. That costs nothing, because the \& it may produce
  // prints as nothing.
  bool lineStart = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // This test must come before the next statement, which overwrites lineStart with what the
    // current character means for the following one.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    lineStart = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A bare "-" may be typeset as a typographic hyphen; \- gives a minus sign, so option names
      // can be searched for and copied from the rendered page.
      out += "\\-";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // The command table is our own valid UTF-8; decode one sequence.
      const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
      // The lead byte keeps 5, 4 or 3 payload bits for 1, 2 or 3 continuation bytes. For "é" (C3
      // A9), extra is 1 and the mask 0x1F, so cp starts as 3; the loop makes it (3 << 6) | 0x29 =
      // 0xE9, written as \[u00E9].
      uint32_t cp = c & (0x3F >> extra);
      // Advancing i here consumes the continuation bytes, so the outer loop resumes after the
      // whole sequence. The size check stops the read at the end of the text if a sequence is cut
      // short.
      for (int k = 0; k < extra && i + 1 < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F);
      out += fmt::format("\\[u{:04X}]", cp);
    }
  }
  return out;
}

// Builds the tag line of one flag, with the names in bold. A boolean named "yes" with short name
// 'y' gives \fB\-y\fR, \fB\-\-yes\fR; a string flag also gets an italic "value", since it takes an
// argument.
std::string FlagLine(const FlagSpec& f) {
  std::string s = "\\fB";
  if (f.shortName) s += std::string("\\-") + f.shortName + "\\fR, \\fB";
  s += "\\-\\-" + Roff(f.name) + "\\fR";
  if (f.type == FlagType::String) s += " \\fIvalue\\fR";
  return s;
}

// Appends one .TP paragraph per visible flag: roff takes the line after .TP as the tag and what
// follows as the indented body, so FlagLine must stay on a single line.
void Flags(std::string& out, const std::vector<FlagSpec>& flags) {
  for (const FlagSpec& f : VisibleFlags(flags)) {
    out += ".TP\n" + FlagLine(f) + "\n" + Roff(f.help);
    // Booleans are skipped because their default is the text "false", which says nothing useful
    // about a switch. The default joins the help text's line, before the newline that ends the
    // entry.
    if (f.type == FlagType::String && !f.defaultValue.empty()) out += " (default: " + Roff(f.defaultValue) + ")";
    out += "\n";
  }
}

// The literals here are already roff, with hyphens escaped by hand, and must not pass through
// Roff, which would escape their backslashes again. Only text taken from the command table goes
// through it.
std::string ManPage() {
  std::string out;
  // The empty third argument is the page's date, so the output does not depend on the day of the
  // build.
  out += ".TH VESK 1 \"\" \"vesk\" \"User Commands\"\n";
  out += ".SH NAME\nvesk \\- command line client for the Vesk end\\-to\\-end encrypted messaging protocol\n";
  out += ".SH SYNOPSIS\n.B vesk\n[\\fIcommand\\fR] [\\fIflags\\fR] [\\fIarguments\\fR]\n";
  out += ".SH DESCRIPTION\n"
         "Each run of \\fBvesk\\fR is one short process. Messages are sealed for the contact, "
         "then for the message server, and travel through message servers that the two users "
         "choose; they never talk directly. Run without a command, \\fBvesk\\fR polls every "
         "server once, then opens, stores and acknowledges everything waiting in the inbox, "
         "and prints it.\n";
  const CommandSpec* root = FindCommand("");
  if (root && !root->flags.empty()) {
    out += ".SH GLOBAL FLAGS\n";
    Flags(out, root->flags);
  }
  out += ".SH COMMANDS\n";
  for (const CommandSpec& c : CommandTree()) {
    // The root's flags already stand under GLOBAL FLAGS.
    if (c.path.empty()) continue;
    // The usage line starts with the command's own name, so only the parent's path goes before it.
    // For "server list known" the parent gives "vesk server list", and the usage line supplies
    // "known" and its arguments.
    std::string usage = CommandLine(c.Parent());
    usage += " " + c.usage;
    out += ".SS " + Roff(usage) + "\n" + Roff(c.shortHelp) + "\n";
    // .nf turns off filling, so the long help keeps its own line breaks; .fi must follow, or the
    // flags after it would be left unfilled too.
    if (c.longHelp && !c.longHelp->empty()) out += ".PP\n.nf\n" + Roff(*c.longHelp) + "\n.fi\n";
    // Only flags registered on this command are listed; inherited ones appear once, under the
    // ancestor that declares them.
    Flags(out, c.flags);
  }
  // From here to the end the sections are fixed text, not derived from the command table, so a
  // change in variables, files, JSON keys or exit codes has to be repeated here by hand.
  out += ".SH ENVIRONMENT\n"
         ".TP\n.B VESK_IDENTITY_PASSWORD\n"
         "Password of the identity file and of the encrypted stores. When unset or empty, a "
         "built\\-in default is used: set it to protect your files.\n"
         ".TP\n.B VESK_LOG\n"
         "debug, info, warn or error: writes the library's diagnostic events of that level and "
         "above to standard error.\n"
         ".TP\n.B BOTAN_MLOCK_POOL_SIZE\n"
         "Size in KiB of the OpenPGP backend's pool of locked memory. vesk sets it to 0 unless "
         "it is already set.\n";
  out += ".SH FILES\n"
         ".TP\n.I ~/.vesk/cli\\-config\n"
         "The JSON configuration (mode 0600).\n"
         ".TP\n.I ~/.vesk/veskid\n"
         "The password\\-encrypted identity file (mode 0600).\n"
         ".TP\n.I ~/.vesk/<identity uuid>/\n"
         "Encrypted stores of servers and contacts, message databases, inbox and outbox "
         "folders (mode 0700).\n";
  out += ".SH OUTPUT FOR SCRIPTS\n"
         "With \\-\\-json, output is JSON Lines: one object per line on standard output, "
         "its keys always present (null when unknown), non\\-ASCII characters escaped; errors stay "
         "on standard error as text. Times are RFC 3339 in UTC. The keys:\n"
         ".TP\n.B vesk\\fR, \\fPvesk longpoll \\-\\-follow\n"
         "type (\"message\"), contact, text, files (where the received files were written)\n"
         ".TP\n.B send\\fR, \\fPsendFile\n"
         "contact, status (\"sent\" or \"queued\"), server_ack\n"
         ".TP\n.B contact list\n"
         "index, name, pending, verified, public_key\n"
         ".TP\n.B contact show\n"
         "name, pending, verified, my_servers, contact_servers (objects with letter and uid)\n"
         ".TP\n.B contact verify\n"
         "contact, safety_number (60 digits), verified\n"
         ".TP\n.B server list\\fR, \\fPserver list messaging\\fR, \\fPserver list owned\n"
         "name, url, uid, public_key\n"
         ".TP\n.B server list known\n"
         "name, url\n"
         ".TP\n.B queue\n"
         "type (\"message\", or \"invitation\" for one not finished), contact, time, text, attempts\n"
         ".TP\n.B history\n"
         "id, contact, direction (\"in\" or \"out\"), time, text, files (objects with sealed_copy and "
         "received_copy), server_ack, server_ack_time, delivered, state (\"acknowledged\", \"queued\" or "
         "\"not sent\")\n";
  out += ".SH EXIT STATUS\n"
         "0 when the command did what was asked; 1 when it reports a failure; 75 when a message "
         "is kept to be posted by a later run (a server away or refusing for now).\n";
  out += ".SH SEE ALSO\n.BR vesk\\-server (1)\n";
  return out;
}

// The options section from the server's own flag table, so that the page
// lists exactly what --help does.
std::string ServerOptions() {
  // This app never parses anything: AddFlags registers the options on it, and the loop reads their
  // descriptions back. The two variables only satisfy AddFlags and are not read afterwards.
  CLI::App app;
  std::string listen;
  vesk::server::Options options;
  vesk::server::AddFlags(app, listen, options);
  std::string out;
  for (const CLI::Option* o : app.get_options()) {
    // CLI11 adds the help option by itself; the page mentions it in the paragraph after the
    // options.
    if (o == app.get_help_ptr()) continue;
    std::string text = o->get_description();
    // The check protects text[0] on an empty description, and the cast keeps a negative char from
    // reaching toupper, where it would be undefined.
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    text += '.';
    if (o->get_required()) text += " Required.";
    if (!o->get_default_str().empty()) text += " Default: " + o->get_default_str() + ".";
    // get_single_name returns the name without dashes, so they are written here. The final newline
    // matters: ServerManPage continues with .PP, which roff recognises only at the start of a
    // line.
    out += fmt::format(".TP\n\\fB\\-\\-{}\\fR \\fI{}\\fR\n{}\n", Roff(o->get_single_name()), Roff(o->get_type_name()),
                       Roff(text));
  }
  return out;
}

std::string ServerManPage() {
  return ".TH VESK\\-SERVER 1 \"\" \"vesk\" \"User Commands\"\n"
         ".SH NAME\nvesk\\-server \\- local message server for vesk\n"
         ".SH SYNOPSIS\n.B vesk\\-server\n\\fB\\-\\-listen\\fR \\fIhost:port\\fR "
         "\\fB\\-\\-data\\fR \\fIfolder\\fR [\\fIoptions\\fR]\n"
         ".SH DESCRIPTION\n"
         "A store\\-and\\-forward message server for local use and tests. It keeps sealed "
         "messages in an SQLite database in the data folder until their recipient collects "
         "them, answers long polls, and relays server\\-mediated invitations.\n"
         ".SH OUTPUT\n"
         "Once it listens, the server prints exactly one line on standard output: the port "
         "number it listens on, in decimal and nothing else (for example \\fB8080\\fR). With "
         "\\fB\\-\\-listen 127.0.0.1:0\\fR that is the free port the system chose, so a script "
         "reads the first line to learn the address: http://127.0.0.1:\\fIport\\fR. Nothing "
         "more is written on standard output while it serves.\n"
         ".PP\n"
         "An error that stops it (an address it cannot bind, a data folder it cannot use) is "
         "one line on standard error, \\fBvesk\\-server:\\fR followed by the reason, and the exit "
         "status is 1. SIGINT or SIGTERM stops it with status 0.\n"
         ".SH OPTIONS\n" +
         ServerOptions() +
         ".PP\n\\fBvesk\\-server \\-\\-help\\fR lists the options with their defaults.\n"
         ".SH SEE ALSO\n.BR vesk (1)\n";
}

}  // namespace

// Exits with 2 for bad arguments and 1 when the output cannot be written. The document is complete
// in memory before OUT is opened, so a bad argument leaves an existing file untouched.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vesk-gendocs OUT completion <bash|zsh|fish> | man | man-server\n");
    return 2;
  }
  const std::string path = argv[1];
  std::string_view what = argv[2];
  std::string out;
  // The count guards argv[3]; "completion" without a shell name falls through to the last branch
  // and exits with 2.
  if (what == "completion" && argc > 3) {
    auto script = CompletionScript(argv[3]);
    if (!script) {
      std::fprintf(stderr, "vesk-gendocs: no completion for shell %s\n", argv[3]);
      return 2;
    }
    out = *script;
  } else if (what == "man") {
    out = ManPage();
  } else if (what == "man-server") {
    out = ServerManPage();
  } else {
    std::fprintf(stderr, "vesk-gendocs: unknown document %s\n", argv[2]);
    return 2;
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << out;
  // Closing flushes the buffer, so a write error such as a full disk may show only now. The test
  // below therefore comes after it, and also catches a failed open.
  f.close();
  if (!f) {
    std::fprintf(stderr, "vesk-gendocs: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}
