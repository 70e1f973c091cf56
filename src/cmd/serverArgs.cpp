/*
 * Checks the servers a person names on the command line and turns them into the uids the stores
 * use, or into an error text that says what to type. ResolveServers tries the registered servers
 * first and uses ServerUrl both to find one by a loosely typed URL and to pick the wording of a
 * refusal. The last two functions word the advice for a contact left without a server.
 */
#include "cmd/serverArgs.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "lib/util/sanitize.h"

namespace vesk::cmd {

namespace {

std::string Lower(std::string s) {
  // tolower needs a value in the range of unsigned char: a plain char above 127 could arrive
  // negative, which is undefined.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string KnownServersText(const std::vector<client::Server>& servers) {
  if (servers.empty()) return "No server is registered yet: register one with vesk server add <name> <url>";
  std::string out = "Registered servers (name: url):";
  for (const auto& s : servers) out += "\n  " + ForTerminal(s.Name) + ": " + ForTerminal(s.GetUid());
  return out;
}

}  // namespace

Result<std::string> ServerUrl(const std::string& text) {
  const std::string shown = ForTerminal(text);
  const size_t scheme = text.find("://");
  if (scheme == std::string::npos)
    return Fail("\"" + shown + "\" is not a server URL: it has no scheme; write it as http://" + shown);
  const std::string name = Lower(text.substr(0, scheme));
  if (name != "http" && name != "https")
    return Fail("\"" + shown + "\" is not a server URL: it must start with http:// or https://");
  std::string url = text;
  while (url.size() > scheme + 3 && url.back() == '/') url.pop_back();
  const std::string rest = url.substr(scheme + 3);
  if (rest.empty() || rest.front() == '/' || rest.find_first_of(" \t\r\n") != std::string::npos)
    return Fail("\"" + shown + "\" is not a server URL: it names no host");
  return url;
}

Result<std::vector<std::string>> ResolveServers(client::Identity& me, const std::vector<std::string>& pieces) {
  // match points into this vector, so it must not change while the pieces are resolved.
  std::vector<client::Server> known;
  if (auto all = me.MessageServers.LoadAllServers()) known = std::move(*all);
  std::vector<std::string> out;
  // A uid goes before a name, so a server named like another one's uid cannot take its place. Two
  // pieces for one server give its uid twice.
  for (const auto& piece : pieces) {
    const client::Server* match = nullptr;
    for (const auto& s : known)
      if (s.GetUid() == piece) match = &s;
    for (const auto& s : known)
      if (!match && s.Name == piece) match = &s;
    // This runs on plain names too; its failure there only selects the "unknown server" text.
    auto url = ServerUrl(piece);
    for (const auto& s : known)
      if (!match && url && s.GetUid() == *url) match = &s;
    if (match) {
      out.push_back(match->GetUid());
    } else if (url) {
      // Only a registered server is polled and can be put on a contact card.
      return Fail("server " + ForTerminal(*url) + " is not registered: register it first with vesk server add <name> " +
                  ForTerminal(*url) + "\n" + KnownServersText(known));
    } else {
      return Fail("unknown server \"" + ForTerminal(piece) +
                  "\": give the name or URL of a registered server, several separated by commas.\n" +
                  KnownServersText(known));
    }
  }
  return out;
}

void WarnNoServer(const std::string& contact, const std::string& again) {
  const std::string name = ForTerminal(contact);
  // Standard output is buffered apart from standard error: without the flush the warning could
  // show ahead of earlier output.
  std::fflush(stdout);
  std::fprintf(stderr,
               "warning: you named no server to receive on, so %s will have nowhere to send you messages.\n"
               "To fix it, run: vesk contact delete %s -y, then %s (a name from vesk server list)\n",
               name.c_str(), name.c_str(), ForTerminal(again).c_str());
}

std::string NoServerHint(const std::string& contact) {
  const std::string name = ForTerminal(contact);
  return name + " named no server to receive messages on when you made contact. Make contact again with a server "
                "on each side: vesk contact delete " + name + " -y, then vesk invitation create " + name +
         " <your server> (and " + name + " answers with theirs)";
}

}  // namespace vesk::cmd
