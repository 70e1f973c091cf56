// The actions of every command, one source file each.
//
// How the front end is put together:
//   main.cpp        calls Execute() and nothing else.
//   root.cpp        Execute(): home directory, configuration bootstrap, identity
//                   selection, parsing, the settings file (initConfig), dispatch.
//   tree.cpp        the command tree as data: usage lines, help texts, flags.
//                   Parser, help and completion are all built from it.
//   help.cpp        help output; completion.cpp: bash, zsh and fish scripts.
//   log.h           the dated log line and Fatal (status 1).
//   selection.h     which identity file an invocation uses, and the exempt words.
//   <command>.cpp   one action per file (identityCreate.cpp, serverAdd.cpp, ...),
//                   declared below.
//
// An action receives the command's positional words (`args`, exactly as typed,
// possibly fewer or more than its usage line names: checking them is the
// action's job) and its parsed flags. It prints its own output. Returning means
// success: the process exits with status 0. On failure an action ends the
// process itself, normally with Fatal() (status 1). Commands not written yet
// call NotImplemented().
//
// At the time an action runs, the configuration is loaded (GetConfig()) and the
// identity selection has run: GetConfig().GetIdentity() is the current identity,
// or nullptr when an exempt word let the invocation through without one (use
// RequireIdentity() when the command needs it).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/client/identity.h"
#include "lib/error.h"

namespace vesk::cmd {

using Args = std::vector<std::string>;

// ---- Shared helpers (root.cpp) ----

// The current user's home directory from the system user database (not $HOME).
Result<std::string> HomeDir();
// Keeps an identity alive for the rest of the run (the configuration only
// holds a plain pointer to its current identity).
void HoldIdentity(std::shared_ptr<client::Identity> identity);
// The current identity; without one, prints the identity error and exits 1.
client::Identity& RequireIdentity();
// Prints "not implemented yet" on standard error and exits 1.
[[noreturn]] void NotImplemented();

// ---- Identity (identity.cpp, identityCreate.cpp, ...) ----
void RunIdentity(const Args& args);
void RunIdentityCreate(const Args& args, bool force);
void RunIdentityExport(const Args& args);
void RunIdentityImport(const Args& args);
void RunWipe(const Args& args);

// ---- Servers (server.cpp, serverAdd.cpp, ...) ----
void RunServer(const Args& args);
void RunServerAdd(const Args& args, const std::string& description);
void RunServerList(const Args& args);
void RunServerListKnown(const Args& args);
void RunServerListMessaging(const Args& args);
void RunServerListOwned(const Args& args);
void RunServerRemove(const Args& args);

// ---- Contacts (contact.cpp, contactList.cpp, contactShow.cpp) ----
void RunContact(const Args& args);
void RunContactList(const Args& args);
void RunContactShow(const Args& args);
void RunContactDelete(const Args& args, bool yes, bool purge);

// ---- File-based invitations (invitation.cpp, invitationCreate.cpp, ...) ----
struct InvitationCreateFlags {
  std::string myNickname;
  std::string output = "file";
  std::string message;
};
struct InvitationAnswerFlags {
  std::string myNickname;
  std::string contactNickname;
  std::string output = "file";
};
void RunInvitation(const Args& args);
void RunInvitationCreate(const Args& args, const InvitationCreateFlags& flags);
void RunInvitationAnswer(const Args& args, const InvitationAnswerFlags& flags);
void RunInvitationCheck(const Args& args);
void RunInvitationAccept(const Args& args, const std::string& output);
void RunInvitationFinalize(const Args& args);

// ---- Messages (send.cpp, sendFile.cpp) ----
void RunSend(const Args& args, const std::string& serverpath);
void RunSendFile(const Args& args);
// history.cpp: a contact's conversation, the last `count` messages numbered below `before`.
void RunHistory(const Args& args, const std::string& count, const std::string& before);
void RunQueue(const Args& args);
void RunQueueRetry(const Args& args);
void RunQueueDrop(const Args& args);

// ---- Polling (receive.cpp: plain `vesk`; longpoll.cpp) ----
void RunReceive();
void RunLongpoll(const Args& args, bool exitOnMessage);

// ---- Server-mediated invitations (serverInvitation.cpp, ...) ----
struct ServerInvitationFlags {
  std::string myNickname;
  std::string format = "f";
};
void RunServerInvitation(const Args& args, const ServerInvitationFlags& flags);
void RunServerInvitationCreate(const Args& args, const ServerInvitationFlags& flags);
void RunServerInvitationGet(const Args& args, const ServerInvitationFlags& flags, bool autoAccept);

}  // namespace vesk::cmd
