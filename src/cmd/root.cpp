#include "cmd/root.h"

#include <algorithm>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "cmd/commands.h"
#include "cmd/completion.h"
#include "cmd/help.h"
#include "cmd/identityFile.h"
#include "cmd/output.h"
#include "cmd/log.h"
#include "cmd/selection.h"
#include "cmd/tree.h"
#include "lib/prefetch.h"
#include "lib/client/config.h"
#include "lib/util/files.h"
#include "lib/util/json.h"
#include "lib/util/sanitize.h"
#include "lib/util/secure.h"

namespace vesk::cmd {

namespace {

constexpr const char* kIdentityError = "ERROR : Create a user identity first !";
constexpr const char* kIdentityHint = "Create one with: vesk identity create <nickname>";
constexpr int64_t kDefaultChunksize = 10000000;

// The value of --config, read by initConfig.
std::string cfgFile;

// Parsed values of every flag, by long name (a run selects one command, so
// commands sharing a flag name share its storage), and positional words by
// command path.
struct Values {
  std::map<std::string, std::string> str;
  std::map<std::string, bool> boolean;
  std::map<std::string, Args> args;
};

// Start-up step 3: a configuration that cannot be loaded is replaced in
// memory by the two defaults and written back when its folder exists.
void BootstrapConfig(const std::string& home) {
  auto& cfg = client::GetConfig();
  const std::string path = home + "/.vesk/cli-config";
  if (cfg.Load(path)) return;
  // A file that is not JSON at all is about to be overwritten; keep its bytes
  // beside it so hand-written settings are not lost to a typo.
  if (auto text = ReadFileString(path); text && !ParseJson(*text))
    (void)WriteFileAtomic(path + ".bak", *text, 0600);
  cfg.Chunksize = kDefaultChunksize;
  cfg.StoragePath = home + "/.vesk/";
  (void)cfg.Save(path);
}

// Identity selection: open the chosen identity file, and unless an exempt
// word is present, require it and announce it.
void SelectIdentity(const std::vector<std::string>& argv) {
  auto& cfg = client::GetConfig();
  const std::string path = IdentityFilePath(cfg.StoragePath, argv);
  std::string password = IdentityPassword();
  auto loaded = client::LoadIdentity(path, password);
  (void)cfg.SetMemPass(password);
  Wipe(password);
  if (loaded && *loaded) {
    HoldIdentity(*loaded);
    cfg.SetIdentity(loaded->get());
  } else {
    cfg.SetIdentity(nullptr);
  }
  if (HasExemptWord(argv) || AsksForHelp(argv)) return;
  if (!cfg.GetIdentity()) {
    // A file that is there but does not open is no reason to make a new one.
    if (!loaded && !loaded.error().is(ErrorKind::kNotFound)) Fatal(UnopenedIdentityText(path, loaded.error()));
    FatalWithHint(kIdentityError, kIdentityHint);
  }
  // Output for scripts holds nothing but JSON lines.
  if (std::find(argv.begin(), std::find(argv.begin(), argv.end(), "--"), "--json") != argv.end()) return;
  fmt::print("{} user identity loaded\n", cfg.GetIdentity()->Nickname);
}

// The optional YAML settings file. No command reads a key from it; a file
// that is found and parses is only announced.
void InitConfig() {
  std::string path = cfgFile;
  if (path.empty()) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      std::fputs("Error: $HOME is not defined\n", stderr);
      std::exit(1);
    }
    path = JoinPath(home, ".vesk.yaml");
  }
  auto text = ReadFileString(path);
  if (!text) return;
  try {
    YAML::Node node = YAML::Load(*text);
    if (!node.IsNull() && !node.IsMap()) return;  // settings are a mapping of keys
  } catch (const std::exception&) {
    return;
  }
  std::fprintf(stderr, "Using config file: %s\n", path.c_str());
}

void AddFlags(CLI::App* app, const std::vector<FlagSpec>& flags, Values& v) {
  for (const auto& f : flags) {
    std::string names = f.shortName ? std::string("-") + f.shortName + ",--" + f.name : "--" + f.name;
    if (f.type == FlagType::String) {
      auto& slot = v.str.try_emplace(f.name, f.defaultValue).first->second;
      app->add_option(names, slot, f.help)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    } else {
      auto& slot = v.boolean.try_emplace(f.name, false).first->second;
      app->add_flag(names, slot, f.help)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
  }
}

// Builds the parser from the command tree. At most one sub-command per level:
// besides matching the tree, this makes a word such as "help" after a
// command's arguments an argument, not a second command.
void BuildParser(CLI::App& root, Values& v, std::map<const CLI::App*, const CommandSpec*>& specOf) {
  std::map<std::string, CLI::App*> appOf;
  for (const auto& spec : CommandTree()) {
    CLI::App* app = &root;
    if (!spec.path.empty()) {
      app = appOf.at(spec.Parent())->add_subcommand(spec.Name(), spec.shortHelp);
      app->add_option("args", v.args[spec.path])->group("");
      AddFlags(app, InheritedFlags(spec.path), v);
    }
    app->require_subcommand(0, 1);
    AddFlags(app, spec.flags, v);
    appOf[spec.path] = app;
    specOf[app] = &spec;
  }
}

const CLI::App* Deepest(const CLI::App& root) {
  const CLI::App* app = &root;
  for (auto subs = app->get_subcommands(); !subs.empty(); subs = app->get_subcommands()) app = subs.front();
  return app;
}

// Parser errors read like every other error: the dated line, then advice.
[[noreturn]] void UsageError(const std::string& text, const std::string& path) {
  FatalWithHint(text, "Run '" + CommandLine(path) + " --help' for usage.");
}

// The sub-commands of path that a mistyped word most likely meant.
std::vector<std::string> Suggestions(const std::string& path, const std::string& word) {
  std::vector<std::string> out;
  for (const CommandSpec* child : Children(path)) {
    const std::string name = child->Name();
    const size_t limit = name.size() <= 4 ? 1 : 2;
    if (Distance(word, name) <= limit || (word.size() >= 3 && name.starts_with(word))) out.push_back(name);
  }
  return out;
}

[[noreturn]] void UnknownCommand(const std::string& word, const std::string& path) {
  std::string text = "unknown command \"" + ForTerminal(word) + "\" for \"" + CommandLine(path) + "\"";
  if (auto near = Suggestions(path, word); !near.empty()) {
    text += "\n\nDid you mean this?";
    for (const auto& n : near) text += "\n\t" + n;
  }
  UsageError(text, path);
}

[[noreturn]] void ParserError(const CLI::App& root, const CLI::ParseError& e,
                              const std::map<const CLI::App*, const CommandSpec*>& specOf) {
  const CLI::App* at = Deepest(root);
  std::string text = e.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    // Name the first unexpected word, and the command that rejected it.
    for (const CLI::App* app = &root;; app = app->get_subcommands().front()) {
      if (auto rest = app->remaining(); !rest.empty()) {
        at = app;
        const std::string& word = rest.front();
        if (!word.starts_with("-")) UnknownCommand(word, specOf.at(app)->path);
        text = "unknown flag: " + ForTerminal(word);
        break;
      }
      if (app->get_subcommands().empty()) break;
    }
  }
  UsageError(text, specOf.at(at)->path);
}

// Words beyond what the usage line names would be dropped unseen (the rest
// of an unquoted message): refuse them, and show the call with the last
// argument quoted. A group command still ignores words that name none of its
// sub-commands, unless one is close enough to be a typo.
void CheckArgumentCount(const CommandSpec& spec, const Args& args) {
  if (!Children(spec.path).empty()) {
    if (!args.empty() && !Suggestions(spec.path, args.front()).empty()) UnknownCommand(args.front(), spec.path);
    return;
  }
  const int max = spec.MaxArgs();
  if (max < 0 || args.size() <= static_cast<size_t>(max)) return;
  const std::string usage = CommandLine(spec.Parent()) + " " + spec.usage;
  if (max == 0) UsageError("too many arguments for " + CommandLine(spec.path) + ": it takes none", spec.path);
  std::string last;
  for (size_t i = static_cast<size_t>(max) - 1; i < args.size(); ++i) last += (last.empty() ? "" : " ") + args[i];
  std::string quoted = last.find('"') == std::string::npos ? "\"" + last + "\"" : "'" + last + "'";
  std::string example = CommandLine(spec.path);
  for (size_t i = 0; i + 1 < static_cast<size_t>(max); ++i) example += " " + args[i];
  example += " " + quoted;
  UsageError(fmt::format("too many arguments for {} ({} given, usage: {}).\n"
                         "Put a text with spaces in quotes, for example: {}",
                         CommandLine(spec.path), args.size(), usage, ForTerminal(example)),
             spec.path);
}

// The flags the selected command accepts, with their parsed values.
std::map<std::string, std::string> FlagValues(const CommandSpec& spec, const Values& v) {
  std::map<std::string, std::string> out;
  std::vector<FlagSpec> all = InheritedFlags(spec.path);
  all.insert(all.end(), spec.flags.begin(), spec.flags.end());
  for (const auto& f : all)
    out[f.name] = f.type == FlagType::String ? v.str.at(f.name) : (v.boolean.at(f.name) ? "true" : "false");
  return out;
}

// Whether the command line names a command that will post to or poll a
// server: the plain run, send, sendFile, longpoll, queue retry. Read from the
// first word before anything is parsed, so a guess that misses (a global flag
// first) only costs the head start.
bool SpeaksToServers(const std::vector<std::string>& words) {
  if (words.size() < 2) return true;
  static const std::set<std::string> kCommands = {"send", "sendFile", "longpoll", "queue"};
  return kCommands.contains(words[1]);
}

}  // namespace

size_t Distance(const std::string& a, const std::string& b) {
  auto low = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = low(a[i - 1]) == low(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && low(a[i - 1]) == low(b[j - 2]) && low(a[i - 2]) == low(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}


Result<std::string> HomeDir() {
  const uid_t uid = ::getuid();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0) return Fail(fmt::format("user: lookup userid {}: {}", uid, std::strerror(rc)));
  if (!found) return Fail(fmt::format("user: unknown userid {}", uid));
  // An empty home would put every file at the file-system root.
  if (!pw.pw_dir || !*pw.pw_dir) return Fail(fmt::format("user: no home directory for userid {}", uid));
  return std::string(pw.pw_dir);
}

void HoldIdentity(std::shared_ptr<client::Identity> identity) {
  // Never freed: identities live until the process ends, like the configuration.
  static auto* held = new std::vector<std::shared_ptr<client::Identity>>();
  held->push_back(std::move(identity));
}

client::Identity& RequireIdentity() {
  client::Identity* me = client::GetConfig().GetIdentity();
  if (!me) FatalWithHint(kIdentityError, kIdentityHint);
  return *me;
}

const client::Context& RequireContext() {
  static std::optional<client::Context> ctx;
  client::Identity& me = RequireIdentity();
  if (!ctx || &ctx->me != &me) {
    auto current = client::CurrentContext();
    if (!current) FatalWithHint(kIdentityError, kIdentityHint);
    ctx.emplace(std::move(*current));
  }
  return *ctx;
}

const std::string& Invocation::Str(const std::string& name) const {
  auto it = flags.find(name);
  if (it == flags.end()) Fatal("internal error: " + CommandLine(command.path) + " has no flag --" + name);
  return it->second;
}

bool Invocation::Bool(const std::string& name) const { return Str(name) == "true"; }

void Execute(int argc, char** argv) {
  const std::vector<std::string> words(argv, argv + argc);

  // A request for help or the version ends at once and posts nothing.
  if (SpeaksToServers(words) && !AsksForHelp(words)) PrefetchNetworkLibraries();
  auto home = HomeDir();
  if (!home) Fatal(home.error().text());
  BootstrapConfig(*home);

  CLI::App root(FindCommand("")->shortHelp, "vesk");
  Values values;
  std::map<const CLI::App*, const CommandSpec*> specOf;
  // Everything after the first "--" is an argument of the selected command,
  // whatever it looks like. The parser is given only the words before it.
  int parsed = argc;
  std::vector<std::string> trailing;
  for (int i = 1; i < argc; ++i) {
    if (words[static_cast<size_t>(i)] == "--") {
      parsed = i;
      trailing.assign(words.begin() + i + 1, words.end());
      break;
    }
  }
  // The words are checked before the identity is opened: a typo costs no
  // password derivation, and its error comes first.
  bool helpAsked = false;
  try {
    BuildParser(root, values, specOf);
    root.parse(parsed, argv);
  } catch (const CLI::CallForHelp&) {
    helpAsked = true;
  } catch (const CLI::ParseError& e) {
    ParserError(root, e, specOf);
  } catch (const std::exception& e) {
    Fatal(e.what());
  }
  const CommandSpec& selected = *specOf.at(Deepest(root));
  if (!helpAsked) {
    if (!trailing.empty()) {
      if (selected.path.empty()) UnknownCommand(trailing.front(), "");
      auto& args = values.args[selected.path];
      args.insert(args.end(), trailing.begin(), trailing.end());
    }
    CheckArgumentCount(selected, values.args[selected.path]);
  }

  SelectIdentity(words);
  if (helpAsked) {
    std::fputs(HelpText(selected).c_str(), stdout);
    std::exit(0);
  }
  cfgFile = values.str.at("config");
  if (values.boolean.at("version")) {
    fmt::print("vesk {}\n", VESK_VERSION);
    std::fflush(stdout);
    std::exit(0);
  }

  SetJsonOutput(values.boolean.at("json"));
  InitConfig();
  if (!selected.run) Fatal("no action for command " + CommandLine(selected.path));
  selected.run(Invocation{selected, values.args[selected.path], FlagValues(selected, values)});
  // Output that never arrived (a full disk behind a redirection) is a failure.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    Fatal(std::string("write standard output: ") + std::strerror(errno));
  }
  std::exit(0);
}

}  // namespace vesk::cmd
