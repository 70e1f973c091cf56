#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/identityFile.h"
#include "cmd/log.h"
#include "lib/client/config.h"
#include "lib/util/files.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

void RunIdentityCreate(const Invocation& in) {
  const Args& args = in.args;
  const bool force = in.Bool("force");
  auto& cfg = client::GetConfig();
  // An existing identity is only replaced on request.
  if (cfg.GetIdentity() && !force) {
    fmt::print("Identity {} already exists in {}; nothing changed (--force replaces it, and its contacts are lost)\n",
               ForTerminal(cfg.GetIdentity()->Nickname), ForTerminal(cfg.IdentityFile));
    return;
  }
  // A file that did not open with this password may hold an identity all the
  // same (a mistyped password): replacing it would lose it for good.
  if (!force && FileExists(cfg.IdentityFile))
    Fatal("identity file " + cfg.IdentityFile +
          " exists but does not open with this password; it is kept. Check VESK_IDENTITY_PASSWORD, "
          "or use --force to replace it (the identity in it is then lost)");
  if (args.empty()) Fatal("nickname is required");
  const std::string& nickname = args[0];

  auto created = client::CreateIdentity(nickname);
  if (!created) Fatal(created.error().text());
  HoldIdentity(*created);

  auto home = HomeDir();
  if (!home) Fatal(home.error().text());
  const std::string folder = *home + "/.vesk";
  if (!FileExists(folder) && ::mkdir(folder.c_str(), 0700) != 0) Fatal(PathError("mkdir", folder, errno).text());

  // The announcement below must not outrun the write it announces.
  if (auto saved = (*created)->Save(); !saved) Fatal(saved.error().text());

  const std::string configPath = folder + "/cli-config";
  if (!cfg.Load(configPath)) {
    cfg.Chunksize = 10000000;
    cfg.StoragePath = *home + "/.vesk/";
    cfg.ServerPollInterval = 30;
    cfg.HttpTimeOut = 5;
    cfg.HttpLongPoll = 300;
    (void)cfg.Save(configPath);
  }
  if (DefaultPasswordInEffect())
    LogLine("warning: VESK_IDENTITY_PASSWORD is not set, so the identity file is protected by the built-in "
            "default password, which anyone can look up; set VESK_IDENTITY_PASSWORD to a password of your own");
  fmt::print("New identity {} created\n", nickname);
}

}  // namespace vesk::cmd
