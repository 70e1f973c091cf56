/*
 * Deletes one contact, and with purge its messages too, after a yes typed at a terminal or given
 * beforehand by flag. The name is checked before the question, so nobody is asked about a contact
 * that does not exist.
 */
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/contacts.h"
#include "cmd/log.h"
#include "lib/client/contactdelete.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

void RunContactDelete(const Invocation& in) {
  const Args& args = in.args;
  const bool yes = in.Bool("yes"), purge = in.Bool("purge");
  client::Identity& me = RequireIdentity();
  if (args.empty()) Fatal("contact delete needs the name of a contact: delete <name>");
  const std::string& name = args[0];
  (void)LoadContacts(me);
  // Comes after LoadContacts, which ends the run on a store error, so an unreadable store is not
  // reported as a missing name.
  if (!me.Peers.GetFromName(name)) Fatalf("no contact named {}", ForTerminal(name));

  if (!yes) {
    // Deleting throws keys away for good: only a person at a terminal may say yes.
    if (!::isatty(STDIN_FILENO)) Fatal("contact delete: standard input is not a terminal; confirm with -y");
    fmt::print("Delete contact {}{}? [y/N] ", ForTerminal(name), purge ? " and its messages" : "");
    std::fflush(stdout);
    std::string answer;
    // At end of input the answer stays empty, which counts as a no.
    std::getline(std::cin, answer);
    if (answer != "y" && answer != "Y" && answer != "yes") Fatal("contact delete: not confirmed, nothing deleted");
  }

  auto deleted = client::DeleteContact(RequireContext(), name, purge);
  if (!deleted) Fatal(deleted.error().text());
  // The line is built in pieces: one record without purge gives "(1 record(s); its messages are
  // kept)".
  fmt::print("Contact {} deleted ({} record(s)", ForTerminal(name), deleted->Contacts);
  if (purge) fmt::print(", {} message database(s)", deleted->Databases);
  else fmt::print("; its messages are kept");
  fmt::print(")\n");
}

}  // namespace vesk::cmd
