/*
 * Holds the table of commands that vesk offers, and the lookups over it. Build makes one entry per
 * command path with its usage, help texts, flags and action, and CommandTree keeps that table for
 * the whole run. There are no links between entries: Parent cuts the last word off a path, and
 * Children and InheritedFlags find relatives by comparing or looking up such paths. The usage line
 * is data as well, since the command's own name and its argument limit are read from it. A change
 * of wording there can therefore change behavior.
 */
#include "cmd/tree.h"

#include <algorithm>

namespace vesk::cmd {

// The actions, one file each (receive.cpp is plain `vesk`; help.cpp and
// completion.cpp serve the built-in commands).
void RunReceive(const Invocation&);
// Its usage has a "..." placeholder, so MaxArgs sets no limit and a whole command path can follow,
// as in vesk help server add.
void RunHelp(const Invocation&);
// Serves four entries, completion and its bash, zsh and fish children, with only the Invocation to
// tell them apart by.
void RunCompletion(const Invocation&);
// A command with sub-commands has an entry and action of its own. The entry cannot be left out, as
// InheritedFlags looks up each ancestor of a path and uses the result unchecked.
void RunContact(const Invocation&);
void RunContactList(const Invocation&);
// By the help texts, the letters it gives the contact's servers are those that send takes with -p,
// so both have to go through the list in the same order.
void RunContactShow(const Invocation&);
// Confirming and purging are separate flags: yes only skips the question, and the message history
// goes only with purge.
void RunContactDelete(const Invocation&);
void RunContactVerify(const Invocation&);
// Both its flags are of the String type though they hold numbers: the defaults are the texts "20"
// and "".
void RunHistory(const Invocation&);
void RunIdentity(const Invocation&);
void RunIdentityCreate(const Invocation&);
void RunIdentityExport(const Invocation&);
void RunIdentityImport(const Invocation&);
// The four steps run in the order create, answer, accept, finalize. The inviting side runs the
// first and third, the invited side the second and fourth, and each step after the first reads the
// file the other side made. The entries are not in that order in the table, which carries no
// meaning, as Children sorts by name.
void RunInvitation(const Invocation&);
void RunInvitationAccept(const Invocation&);
void RunInvitationAnswer(const Invocation&);
void RunInvitationCheck(const Invocation&);
void RunInvitationCreate(const Invocation&);
void RunInvitationFinalize(const Invocation&);
// exit-on-message and follow are two independent Bool flags: nothing in the table stops both from
// being given together.
void RunLongpoll(const Invocation&);
void RunQueue(const Invocation&);
// Retry and drop take one contact each, while queue itself takes no word. MaxArgs gives just the
// upper limit, so the table does not say that the contact is required.
void RunQueueRetry(const Invocation&);
void RunQueueDrop(const Invocation&);
// Two placeholders make a limit of two arguments: Bob see you would be three, which is why the
// help asks for quotes around a message of several words.
void RunSend(const Invocation&);
// The capital F is part of the path, and FindCommand compares exactly: "sendfile" is not found.
void RunSendFile(const Invocation&);
void RunServer(const Invocation&);
// The optional [publicKey] counts like the required placeholders, so MaxArgs gives 3 here.
void RunServerAdd(const Invocation&);
// Both a command and a parent: it has its own listing, and three more views hang below it. Its
// <subcommand> placeholder makes MaxArgs give 1, not 0.
void RunServerList(const Invocation&);
void RunServerListKnown(const Invocation&);
void RunServerListMessaging(const Invocation&);
void RunServerListOwned(const Invocation&);
// Asks for its flag by name, as in.Bool("yes"), so the name in the table and the one in the action
// have to change together.
void RunServerRemove(const Invocation&);
void RunServerInvitation(const Invocation&);
// Reads my-nickname, which its own entry does not declare: the flag comes down from the
// server-invitation entry, where it is marked as inherited.
void RunServerInvitationCreate(const Invocation&);
// Its flag has the letter y but the name accept, and the action asks for it by the name.
void RunServerInvitationGet(const Invocation&);
// The yes flag is declared anew in each entry that has one instead of being inherited from the
// root, so a command without a question does not offer it and each help text can say what is
// skipped.
void RunWipe(const Invocation&);

namespace {

// Joins the lines with a newline between them and none at the end: {"a", "", "b"} gives "a\n\nb".
// A last element of "" is how an entry gets a closing newline, as the root's long text does.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string out;
  bool first = true;
  for (const char* l : lines) {
    // A flag is used instead of testing out for emptiness, because an empty first line would then
    // lose its newline.
    if (!first) out += '\n';
    out += l;
    first = false;
  }
  return out;
}

// Fills FlagSpec by position, so a change in the order of its fields has to be followed here and
// in Bool. The letter is 0 for a flag that has only a long name, such as config. Flags are not
// inherited unless the call says so.
FlagSpec Str(std::string name, char s, std::string def, std::string help, bool inherited = false) {
  return {std::move(name), s, FlagType::String, std::move(def), std::move(help), inherited, ""};
}
// The default is the text "false", since FlagSpec holds defaults as text for both types. A flag
// made here is therefore off until it is given.
FlagSpec Bool(std::string name, char s, std::string help, bool inherited = false) {
  return {std::move(name), s, FlagType::Bool, "false", std::move(help), inherited, ""};
}
// Works on its own copy, so it can wrap a Str or Bool call in the middle of the table. The flag
// stays in the entry and can still be found there; only VisibleFlags leaves it out.
FlagSpec Hidden(FlagSpec f) {
  f.hidden = true;
  return f;
}

// Each entry gives the path, usage, short help, long help, flags and action, in that order. For a
// new command, declare its action above and add an entry whose parent path is also in the table,
// because InheritedFlags looks it up. Start the usage with the last word of the path, or Children
// will sort it under another name than the one typed. Put each argument in one pair of <> or [],
// which MaxArgs counts.
std::vector<CommandSpec> Build() {
  // Scripts pass other values to both: --output writes a .vkiv file for
  // anything but "qr" (with a warning), --format has no effect at all.
  FlagSpec output = Str("output", 0, "file", "output format: qr or file");
  // The choices are words parted by spaces. They have to be set before the table is built, because
  // the accept, answer and create entries of invitation each take a copy of this flag.
  output.choices = "qr file";
  FlagSpec format = Str("format", 0, "f", "choose output format : qr, file, srv", true);
  // Marked as inherited above, so the one copy in the server-invitation entry reaches create and
  // get as well.
  format.choices = "qr file srv";
  // Shared by invitation answer and invitation create, and not inherited. The server-invitation
  // entry writes out its own flag of this name because that one has to reach its sub-commands.
  const FlagSpec myNickname = Str("my-nickname", 0, "", "present another nickname for that contact");
  return {
      {"", "vesk", "Command line tool for the Vesk messaging protocol",
       Lines({"vesk : a command line tool for the Vesk messaging protocol",
              "It allows to send text or files, and check for incoming messages.", ""}),
       {Str("identity", 'i', "", "Identity file to use", true),
        Str("config", 0, "", "config file (default is $HOME/.vesk.yaml)", true),
        Bool("json", 0, "print results as JSON Lines: one object per line (keys: man vesk, OUTPUT FOR SCRIPTS)", true),
        Bool("version", 0, "print the version of vesk and exit"),
        Hidden(Bool("toggle", 't', "accepted for compatibility; does nothing"))}, RunReceive},

      {"completion", "completion", "Generate the completion script for a shell",
       Lines({"Generates a script that lets the named shell complete vesk's commands and flags.",
              "See the help of each sub-command for how to load it."}),
       {}, RunCompletion},
      {"completion bash", "bash", "Generate the completion script for bash",
       Lines({"Generates the completion script for bash.", "",
              "To load completions in the current shell session:", "",
              "  source <(vesk completion bash)", "",
              "To load them in every new session, save the script once:", "",
              "  vesk completion bash > /etc/bash_completion.d/vesk"}),
       {}, RunCompletion},
      {"completion zsh", "zsh", "Generate the completion script for zsh",
       Lines({"Generates the completion script for zsh (completion must be enabled: autoload -U compinit; compinit).", "",
              "To load completions in the current shell session:", "",
              "  source <(vesk completion zsh)", "",
              "To load them in every new session, save the script in a folder of your fpath:", "",
              "  vesk completion zsh > \"${fpath[1]}/_vesk\""}),
       {}, RunCompletion},
      {"completion fish", "fish", "Generate the completion script for fish",
       Lines({"Generates the completion script for fish.", "",
              "To load completions in the current shell session:", "",
              "  vesk completion fish | source", "",
              "To load them in every new session, save the script once:", "",
              "  vesk completion fish > ~/.config/fish/completions/vesk.fish"}),
       {}, RunCompletion},

      {"contact", "contact", "Managing contacts (list/show/delete/hide)",
       Lines({"Lists your contacts, shows one of them with the servers used in each direction,",
              "and deletes one. Contacts are made with the invitation or server-invitation commands."}),
       {}, RunContact},
      {"contact list", "list", "List your contacts, numbered, with each one's public key",
       Lines({"Lists the contacts of your identity sorted by name, one a line: its number, its name,",
              "and its public key, or \"(invitation not finalized)\" while the invitation is not complete."}),
       {}, RunContactList},
      {"contact show", "show <name>", "Show a contact and the servers used with it",
       Lines({"Shows the contact with that exact name: the servers where you collect its messages,",
              "and the servers where it collects yours, lettered a), b), ... as send -p takes them."}),
       {}, RunContactShow},
      {"contact delete", "delete <name>", "Delete a contact and its pending invitations",
       Lines({"Removes the contact's record, any pending invitation under its name, and the messages",
              "still queued for it. Its message history is kept unless --purge is given.",
              "Asks for confirmation at a terminal; -y confirms in advance."}),
       {Bool("yes", 'y', "delete without asking"), Bool("purge", 0, "delete the contact's messages too")},
       RunContactDelete},
      {"contact verify", "verify <name>", "Show the safety number to compare with a contact",
       Lines({"Shows the 60-digit safety number of you and the contact. Both of you see the same number",
              "when each holds the other's real keys: compare it read aloud or side by side, then record",
              "that you did with --confirm. contact show and contact list then say \"verified\", and a",
              "later change of keys is announced. How the number is made: docs/safety-number.md."}),
       {Bool("confirm", 0, "record that you compared the number and it matched")}, RunContactVerify},

      {"help", "help [command...]", "Help about any command",
       Lines({"Shows the help of any command.",
              "Type vesk help followed by the command's path, for example: vesk help server add"}),
       {}, RunHelp},

      {"identity", "identity", "Managing your identity(ies)",
       Lines({"Your identity is your nickname and root key, kept in a password-encrypted file",
              "(~/.vesk/veskid, or the file named by -i). Every other command acts for it.",
              "The password is VESK_IDENTITY_PASSWORD; set it before creating the identity."}),
       {}, RunIdentity},
      {"identity create", "create <nickname>", "Create your identity: a nickname and a new root key",
       Lines({"Creates the identity file, its storage folder and the configuration file.",
              "An identity that already exists is kept unless --force is given; with --force a new",
              "identity replaces it in the file (the old one's contacts and messages stay on disk",
              "but no longer open)."}),
       {Bool("force", 0, "Overwrite existing identiy")}, RunIdentityCreate},
      {"identity export", "export", "Export your identity (not available yet: prints a notice)",
       Lines({"Reserved for exporting the identity to another machine. This version only prints",
              "\"export called\"; copy the identity file and ~/.vesk/ to move an identity."}),
       {}, RunIdentityExport},
      {"identity import", "import", "Import an identity (not available yet: prints a notice)",
       Lines({"Reserved for importing an identity from another machine. This version only prints",
              "\"import called\"."}),
       {}, RunIdentityImport},

      {"invitation", "invitation", "Make a contact by exchanging files or QR codes (create/answer/accept/finalize)",
       Lines({"Two people become contacts in four steps, carrying a file (or a QR code) each time:",
              "  1. you:        vesk invitation create Bob <your server>     -> give Bob the file",
              "  2. Bob:        vesk invitation answer <file> <his server>   -> Bob gives you his reply",
              "  3. you:        vesk invitation accept <reply file>          -> give Bob the confirmation",
              "  4. Bob:        vesk invitation finalize <confirmation file>",
              "'vesk invitation check <file>' tells which file is which. A server named at steps 1 and 2",
              "(a name from 'vesk server list', or its URL) is where that side receives messages."}),
       {}, RunInvitation},
      {"invitation accept", "accept <reply_file>",
       "Accept a reply (STEP_3): generate your full keypairs and produce a confirmation file",
       Lines({"Accept the contact's reply and complete the initiator side (STEP_3 of the invitation handshake).", "",
              "Reads the contact's reply .vkiv file (their ContactCard), generates your full keypairs and",
              "Double-Ratchet keys, and writes your ContactCard to a confirmation .vkiv file (or QR code)",
              "that must be sent back to the contact.", "",
              "The contact will then run 'invitation finalize' on it to complete the setup."}),
       {output, Bool("yes", 'y', "accept a reply that presents another name than the one invited without asking")}, RunInvitationAccept},
      {"invitation answer", "answer <invitation_file> [CSV my servers uids]",
       "Answer an invitation (STEP_2): generate your keypairs and produce a reply file",
       Lines({"Answer an invitation received from a contact (STEP_2 of the invitation handshake).", "",
              "Reads the initiator's .vkiv invitation file, generates your full keypairs, and writes",
              "your ContactCard to a reply .vkiv file (or QR code) that must be sent back to the initiator.", "",
              "Server UIDs are optional; provide them to let the initiator poll for your reply on those servers."}),
       {myNickname, Str("contact-nickname", 0, "", "override the contact nickname from the invitation"), output}, RunInvitationAnswer},
      {"invitation check", "check <invitation_file>", "Inspect an invitation file and display its contents",
       Lines({"Inspect a .vkiv invitation file and display its contents.", "", "The file can be:",
              "  - An invitation payload (STEP_1, from an initiator) \u2192 answer with 'invitation answer'",
              "  - A contact card reply (STEP_2, from an invitee) \u2192 accept with 'invitation accept'",
              "  - A full contact card (STEP_3, from an initiator) \u2192 finalize with 'invitation finalize'"}),
       {}, RunInvitationCheck},
      {"invitation create", "create <contact name> [CSV my servers uids]",
       "Create an invitation (STEP_1): generates a temporary keypair and invitation payload",
       Lines({"Create an invitation for a new contact (STEP_1 of the invitation handshake).", "",
              "Only a temporary public key and the invitation message are shared at this stage \u2014",
              "your full identity keypairs are generated later in STEP_3, after the contact replies.", "",
              "The output .vkiv file (or QR code) must be transmitted to the contact out-of-band",
              "(file transfer, QR scan, Bluetooth, etc.).  The contact will run 'invitation answer'",
              "on it to produce their reply.", "",
              "Server UIDs are optional for file-based exchange; provide them to enable background",
              "polling for the contact's reply on those servers."}),
       {myNickname, output, Str("message", 0, "", "invitation message for the contact")}, RunInvitationCreate},
      {"invitation finalize", "finalize <confirmation_file>",
       "Finalize an invitation (STEP_4): import the initiator's keys and activate the contact",
       Lines({"Finalize the invitation handshake on the invitee side (STEP_4).", "",
              "Reads the initiator's confirmation .vkiv file (their full ContactCard) and activates",
              "the contact. The contact is now fully ready for encrypted messaging.", "",
              "A step-4 confirmation message is sent automatically when background polling is active."}),
       {}, RunInvitationFinalize},

      {"history", "history <contact>", "Show the conversation with a contact",
       Lines({"Shows the messages exchanged with a contact, oldest first, both directions: each one's",
              "number (#N), local time, direction and text, the files it carried, and for the messages",
              "you sent the server's acknowledgement and the contact's delivery acknowledgement when known.", "",
              "Shows the last 20 by default (-n). To page back, pass the number of the oldest one shown:",
              "  vesk history bob --before 41"}),
       {Str("count", 'n', "20", "how many messages to show"),
        Str("before", 0, "", "show only messages numbered below this one")}, RunHistory},

      {"longpoll", "longpoll", "Wait for messages on every server and keep them in the inbox",
       Lines({"Keeps a long poll open on each of your servers and prints \"Received N message(s)\"",
              "each time one answers; runs until interrupted, or one pass with -e. It only fills the",
              "inbox: a plain run of vesk then opens and shows what arrived.",
              "With -f it follows the conversation instead: each message is opened and printed as it",
              "arrives, queued messages are posted, a server that is away is retried with growing",
              "pauses, and Ctrl-C ends it cleanly (what arrived is consumed or kept in the inbox)."}),
       {Bool("exit-on-message", 'e', "Listen for a single message and exit"),
        Bool("follow", 'f', "keep receiving: print each message as it arrives, until interrupted")}, RunLongpoll},
      {"send", "send <contact> <message>", "Sending a message to one of your contacts",
       Lines({"Seals the message for the contact and posts it to one of the contact's servers, then",
              "prints the server's acknowledgement. Quote a message of several words:",
              "  vesk send Bob \"see you at noon\"",
              "-p b sends through the contact's second server (the letters of 'vesk contact show').",
              "When the server cannot be reached the message is kept and the next run of vesk",
              "posts it (exit status 75)."}),
       {Str("serverpath", 'p', "a", "choose server or serverlist for transmission")}, RunSend},
      {"sendFile", "sendFile <contact> <filename>", "Sending a file to one of your contacts",
       Lines({"Sends one file through the contact's first server. The contact receives it into",
              "its files folder. A file up to the configured chunksize (~/.vesk/cli-config,",
              "10000000 octets by default) goes as one message; a larger one as numbered chunks",
              "of at most 4 MiB each, which the contact puts together and checks. At a terminal",
              "a progress bar shows on standard error. Chunks a server refuses are kept and",
              "posted by the next run of vesk (exit status 75)."}),
       {}, RunSendFile},
      {"queue", "queue", "Messages kept while their server was unreachable (list/retry/drop)",
       Lines({"A message whose server cannot be reached is kept and posted by later runs of vesk,",
              "vesk longpoll included. Without a sub-command, lists them per contact: when each",
              "was written, its first words, and the attempts so far. retry and drop act on the",
              "messages kept for one contact."}),
       {}, RunQueue},
      {"queue retry", "retry <contact>", "Post the contact's queued messages now",
       Lines({"Tries the contact's queued messages at once and starts their age anew."}), {}, RunQueueRetry},
      {"queue drop", "drop <contact>", "Give up the contact's queued messages",
       Lines({"Removes the contact's queued messages: they are never posted."}), {}, RunQueueDrop},

      {"server", "server", "Managing message servers",
       Lines({"Message servers hold sealed messages until their recipient collects them. Register",
              "the servers you use with 'server add'; name them (or give their URL) when you invite."}),
       {}, RunServer},
      {"server add", "add <name> <url> [publicKey]", "Register a message server under a name",
       Lines({"Registers the server at <url> (with its scheme, for example http://127.0.0.1:8080)",
              "under <name>. Without [publicKey] the server's key is fetched from the server itself.",
              "Adding a server that is already registered keeps the key pair it knows you by;",
              "a server that now announces another key is refused until you pass that key."}),
       {Str("description", 0, "", "server description")}, RunServerAdd},
      {"server list", "list <subcommand>", "List your message servers",
       Lines({"Lists every registered server as a log line: name, URL, uid and the start of its key.",
              "The sub-commands print other views of the same list."}),
       {}, RunServerList},
      {"server list known", "known", "List the servers your identity file knows of",
       Lines({"Lists the known-servers entries kept in the identity file, numbered."}), {}, RunServerListKnown},
      {"server list messaging", "messaging", "List your message servers with their key length",
       Lines({"Lists each registered server as \"name : url key length: N\"."}), {}, RunServerListMessaging},
      {"server list owned", "owned", "List your message servers by name and URL",
       Lines({"Lists each registered server as \"name : url\"."}), {}, RunServerListOwned},
      {"server remove", "remove <name>", "Remove a message server by name",
       Lines({"Removes the first registered server with that name. Contacts that use it can no longer",
              "be reached through it; at a terminal you are asked first (-y removes without asking)."}),
       {Bool("yes", 'y', "remove without asking")}, RunServerRemove},

      {"server-invitation", "server-invitation", "Make a contact through a server and a short link (create/get)",
       Lines({"You publish an invitation on one of your servers and pass the vesk:// link it prints to",
              "your contact, who answers it with 'server-invitation get <link>'. The last two steps",
              "complete by themselves while both sides run vesk (or vesk longpoll)."}),
       {Str("my-nickname", 0, "", "present another nickname for that contact", true),
        format}, RunServerInvitation},
      {"server-invitation create", "create <contact name> <CSV my servers uids>",
       "Create and publish an invitation via server (STEP_1)",
       Lines({"Create an invitation and publish it to a server (STEP_1 of the invitation handshake).", "",
              "Generates a temporary keypair, posts the InvitationInitPayload to the server, and",
              "prints a vesk:// shortcode URL that you can share with the contact out-of-band."}),
       {}, RunServerInvitationCreate},
      {"server-invitation get", "get <url>", "Retrieve and answer an invitation from a server (STEP_2)",
       Lines({"Retrieve an InvitationInitPayload from the server using a vesk:// shortcode URL",
              "and interactively answer it (STEP_2 of the invitation handshake)."}),
       {Bool("accept", 'y', "automatically accept the invitation")}, RunServerInvitationGet},

      {"wipe", "wipe", "Delete your contacts, servers and messages (keeps the identity file)",
       Lines({"Removes the identity's storage folder: contacts, servers, message databases, inbox,",
              "received files and queues. The identity file and the configuration stay, so the",
              "identity starts again empty. At a terminal you are asked first (-y wipes without asking)."}),
       {Bool("yes", 'y', "wipe without asking")}, RunWipe},
  };
}

}  // namespace

// The first word of the usage: "show <name>" gives "show". Without a space find returns npos, and
// substr then takes the whole text, so "wipe" stays "wipe". For the root, whose path is empty,
// this gives "vesk".
std::string CommandSpec::Name() const { return usage.substr(0, usage.find(' ')); }

// Counts the <> and [] placeholders in the usage and returns the most arguments the command takes,
// or -1 for no limit. "create <contact name> [CSV my servers uids]" gives 2, since the spaces
// inside a pair do not split it. Required and optional ones count alike, so a minimum has to be
// checked by the action, as RunServerInvitationCreate does for its two.
int CommandSpec::MaxArgs() const {
  int count = 0;
  // The search starts at the first space, after the command's name. A usage of one word gives
  // npos, the loop does not run and the limit is 0.
  for (size_t i = usage.find(' '); i != std::string::npos && i < usage.size(); ++i) {
    const char open = usage[i];
    if (open != '<' && open != '[') continue;
    const size_t close = usage.find(open == '<' ? '>' : ']', i);
    // A bracket that is not closed ends the count with what was found so far.
    if (close == std::string::npos) break;
    // Looks at the three characters before the closing bracket, so the dots have to stand inside
    // it: "[command...]" is unlimited, "[command]..." would count as one.
    if (usage.compare(close - 3, 3, "...") == 0) return -1;
    ++count;
    // Goes on after the closing bracket, so any bracket inside a placeholder is not counted again.
    i = close;
  }
  return count;
}

// Returns copies in the order of the table, for places that show flags to people. It must not be
// used to decide which flags are accepted: toggle is hidden but still has to be taken.
std::vector<FlagSpec> VisibleFlags(const std::vector<FlagSpec>& flags) {
  std::vector<FlagSpec> out;
  for (const auto& f : flags)
    if (!f.hidden) out.push_back(f);
  return out;
}

// Cuts at the last space: "server list known" gives "server list", and "server" gives "", the
// root's path. The root gives "" as well and so looks like its own parent, which Children and
// InheritedFlags each have to guard against.
std::string CommandSpec::Parent() const {
  auto pos = path.rfind(' ');
  return pos == std::string::npos ? "" : path.substr(0, pos);
}

// The table is built on the first call and kept until the program ends. It is const and is not
// built again, so the pointers that FindCommand and Children hand out into it stay valid.
const std::vector<CommandSpec>& CommandTree() {
  static const std::vector<CommandSpec> tree = Build();
  return tree;
}

// Compares the whole path, with single spaces and exact case; "" finds the root. An unknown path
// gives nullptr, which a caller with typed words has to test before using it.
const CommandSpec* FindCommand(const std::string& path) {
  for (const auto& c : CommandTree())
    if (c.path == path) return &c;
  return nullptr;
}

// Gives direct children only: for "server" these are add, list and remove, while "server list
// known" belongs to "server list". Because Parent cuts at spaces, "server-invitation" is a child
// of the root and not of "server". A command without children, or an unknown path, gives an empty
// list.
std::vector<const CommandSpec*> Children(const std::string& path) {
  std::vector<const CommandSpec*> out;
  // The empty path is left out because the root's Parent is also "", and it would be listed among
  // its own children.
  for (const auto& c : CommandTree())
    if (!c.path.empty() && c.Parent() == path) out.push_back(&c);
  // Sorts by the typed name in byte order, so "send" comes before "sendFile" and the order of the
  // table does not show.
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->Name() < b->Name(); });
  return out;
}

// Collects the flags a command gets from its ancestors, nearest first and the root last; its own
// flags are not among them. For "server-invitation get" that is my-nickname and format, then
// identity, config and json. The path must be one in the table, since the lookup's result is used
// without a test.
std::vector<FlagSpec> InheritedFlags(const std::string& path) {
  std::vector<FlagSpec> out;
  // The root has no ancestors. Without this return the loop would take the root as its own parent
  // and give its flags as inherited ones.
  if (path.empty()) return out;
  std::string p = path;
  // The test comes after the body so that the round in which p becomes "" still adds the root's
  // flags.
  do {
    p = FindCommand(p)->Parent();
    for (const auto& f : FindCommand(p)->flags)
      if (f.inherited) out.push_back(f);
  } while (!p.empty());
  return out;
}

// The command as a person types it: "server add" gives "vesk server add". The root has its own
// case so that no space trails after "vesk".
std::string CommandLine(const std::string& path) { return path.empty() ? "vesk" : "vesk " + path; }

}  // namespace vesk::cmd
