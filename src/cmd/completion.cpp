/*
 * Writes the completion scripts for bash, zsh and fish from the command table. BuildTables
 * flattens the tree into word lists; Bash, Zsh or Fish prints them as small shell lookup functions
 * ahead of a routine that walks the typed words. CompletionScript picks the shell and
 * RunCompletion prints the result. The lists are frozen into the script, so a change to the tree
 * shows only in a newly written one; just the bash script runs vesk again, for contact names.
 */
#include "cmd/completion.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "cmd/commands.h"
#include "cmd/help.h"
#include "cmd/tree.h"

namespace vesk::cmd {

namespace {

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string SubcommandWords(const std::string& path) {
  std::vector<std::string> words;
  for (auto* c : Children(path)) words.push_back(c->Name());
  return Join(words);
}

std::vector<FlagSpec> AllFlags(const CommandSpec& c) {
  std::vector<FlagSpec> flags = c.flags;
  for (auto& f : InheritedFlags(c.path)) flags.push_back(f);
  flags.push_back({"help", 'h', FlagType::Bool, "false", "", false, ""});
  return flags;
}

// With valuesOnly the list holds just the flags that take a value, hidden ones included; without
// it, all flags but the hidden. The help entry gives "--help -h".
std::string FlagWords(const CommandSpec& c, bool valuesOnly) {
  std::vector<std::string> words;
  for (const auto& f : AllFlags(c)) {
    if (valuesOnly && f.type != FlagType::String) continue;
    if (!valuesOnly && f.hidden) continue;  // still skipped over as a value flag, never offered
    words.push_back("--" + f.name);
    // A zero shortName means no short form. Without std::string, "-" plus a char would be pointer
    // arithmetic.
    if (f.shortName) words.push_back(std::string("-") + f.shortName);
  }
  return Join(words);
}

// One data function per table, as a POSIX-style case statement (bash and zsh).
std::string ShCase(const std::string& fn, const std::map<std::string, std::string>& rows) {
  // Rows without words are left out, so such a key prints nothing, just like an unknown one. The
  // quotes keep a path of several words one pattern: "contact show" with "yes" becomes "contact
  // show") echo "yes" ;; in the script. Nothing is escaped, so rows must hold no quotes or dollar
  // signs.
  std::string out = fn + "() {\n    case \"$1\" in\n";
  for (const auto& [key, words] : rows)
    if (!words.empty()) out += "        \"" + key + "\") echo \"" + words + "\" ;;\n";
  out += "    esac\n}\n\n";
  return out;
}

// The same rows in fish syntax. Fish splits command output at line ends, not blanks, so the walk
// in Fish cuts each list up with string split.
std::string FishSwitch(const std::string& fn, const std::map<std::string, std::string>& rows) {
  std::string out = "function " + fn + "\n    switch \"$argv[1]\"\n";
  for (const auto& [key, words] : rows)
    if (!words.empty()) out += "        case '" + key + "'\n            echo '" + words + "'\n";
  out += "    end\nend\n\n";
  return out;
}

// The first three are keyed by command path, choices by the flag's long form with its dashes.
// Flags of the same name in several commands share one row there, and the last one read wins.
struct Tables {
  std::map<std::string, std::string> subcommands, flags, valueFlags, choices;
};

Tables BuildTables() {
  Tables t;
  for (const auto& c : CommandTree()) {
    t.subcommands[c.path] = SubcommandWords(c.path);
    // A hidden flag that takes a value is missing from the first list but present in the second,
    // so the walk still skips its value instead of taking it for a command.
    t.flags[c.path] = FlagWords(c, false);
    t.valueFlags[c.path] = FlagWords(c, true);
  }
  // Flags with fixed choices complete to them; other values complete as files.
  for (const auto& c : CommandTree())
    for (const auto& f : c.flags)
      if (!f.choices.empty()) t.choices["--" + f.name] = f.choices;
  return t;
}

// The walk over the words typed so far, shared by bash and zsh: `cmd` is the
// command whose flags apply, `node` the tree node whose sub-commands are
// offered (after "help" it walks the tree again to name a help topic).
constexpr const char* kShWalk = R"(    local cmd="" node="" word i skip=0 stop=0
    for (( i = FIRST; i < LAST; i++ )); do
        word="${WORDS[i]}"
        if (( skip )); then skip=0; continue; fi
        case "$word" in
            --*=*) continue ;;
            -*) [[ " $(__vesk_value_flags "$cmd") " == *" $word "* ]] && skip=1; continue ;;
        esac
        (( stop )) && continue
        if [[ " $(__vesk_subcommands "$node") " == *" $word "* ]]; then
            if [[ "$cmd" == help ]]; then
                node="${node:+$node }$word"
            elif [[ -z "$cmd" && "$word" == help ]]; then
                cmd=help; node=""
            else
                cmd="${cmd:+$cmd }$word"; node="$cmd"
            fi
        else
            stop=1
        fi
    done
)";

// from must not be empty. pos moves past the inserted text, since that may contain from again:
// WORDS becomes COMP_WORDS, and a search from the same place would find it forever.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

// The walks call these functions by name, so the names must agree. The first three take a command
// path, the last a flag as typed.
std::string DataFunctions(const Tables& t) {
  return ShCase("__vesk_subcommands", t.subcommands) + ShCase("__vesk_flags", t.flags) +
         ShCase("__vesk_value_flags", t.valueFlags) + ShCase("__vesk_flag_choices", t.choices);
}

// The commands whose first argument is a contact's name.
std::map<std::string, std::string> ContactCommands() {
  // Paths missing from the tree get no row. The value only has to be non-empty, as the bash script
  // tests for any output.
  std::map<std::string, std::string> rows;
  for (const char* path : {"send", "sendFile", "history", "contact show", "contact delete", "contact verify",
                           "queue retry", "queue drop"})
    if (FindCommand(path)) rows[path] = "yes";
  return rows;
}

// The contact names, one a line, from the identity the program opens (an
// empty list where it opens none). Names JSON would escape are left out.
constexpr const char* kBashContacts =
    "__vesk_contacts() {\n"
    "    \"$1\" contact list --json 2>/dev/null </dev/null | sed -n 's/.*\"name\":\"\\([^\"\\\\]*\\)\".*/\\1/p'\n"
    "}\n\n";

std::string Bash(const Tables& t) {
  // COMP_WORDS[0] is the program, so the walk starts at 1 and stops before COMP_CWORD, the word
  // under the cursor. For "vesk contact show al" that is word 3; the walk reads words 1 and 2 and
  // ends with cmd "contact show".
  std::string walk = Replace(Replace(Replace(kShWalk, "FIRST", "1"), "LAST", "COMP_CWORD"), "WORDS", "COMP_WORDS");
  // A pending flag value is tested first, as it may itself start with a dash. Contact names are
  // split at line ends only, so a name with blanks stays whole. Where COMPREPLY stays empty, -o
  // default lets bash complete file names.
  return "# bash completion for vesk\n\n" + DataFunctions(t) + ShCase("__vesk_takes_contact", ContactCommands()) +
         kBashContacts +
         "_vesk() {\n"
         "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n" +
         walk +
         "    COMPREPLY=()\n"
         "    if (( skip )); then\n"
         "        local choices\n"
         "        choices=\"$(__vesk_flag_choices \"${COMP_WORDS[COMP_CWORD-1]}\")\"\n"
         "        if [[ -n \"$choices\" ]]; then\n"
         "            COMPREPLY=( $(compgen -W \"$choices\" -- \"$cur\") )\n"
         "        else\n"
         "            COMPREPLY=( $(compgen -f -- \"$cur\") )\n"
         "        fi\n"
         "        return 0\n"
         "    fi\n"
         "    if [[ \"$cur\" == -* ]]; then\n"
         "        COMPREPLY=( $(compgen -W \"$(__vesk_flags \"$cmd\")\" -- \"$cur\") )\n"
         "        return 0\n"
         "    fi\n"
         "    if (( ! stop )) && [[ -n \"$(__vesk_takes_contact \"$cmd\")\" ]]; then\n"
         "        local IFS=$'\\n'\n"
         "        COMPREPLY=( $(compgen -W \"$(__vesk_contacts \"${COMP_WORDS[0]}\")\" -- \"$cur\") )\n"
         "        return 0\n"
         "    fi\n"
         "    if (( ! stop )); then\n"
         "        COMPREPLY=( $(compgen -W \"$(__vesk_subcommands \"$node\")\" -- \"$cur\") )\n"
         "    fi\n"
         "    return 0\n"
         "}\n\n"
         "complete -o default -F _vesk vesk\n";
}

std::string Zsh(const Tables& t) {
  // zsh counts words from 1 and words[1] is the program, so the walk starts at 2.
  std::string walk = Replace(Replace(Replace(kShWalk, "FIRST", "2"), "LAST", "CURRENT"), "WORDS", "words");
  // zsh does not split a plain variable at blanks, hence ${=...}. The closing test covers both
  // ways of loading: autoloaded, the file body runs as _vesk itself and must call the new
  // function; sourced, it only registers it.
  return "#compdef vesk\n# zsh completion for vesk\n\n" + DataFunctions(t) +
         "_vesk() {\n"
         "    local cur=\"${words[CURRENT]}\"\n" +
         walk +
         "    if (( skip )); then\n"
         "        local choices=\"$(__vesk_flag_choices \"${words[CURRENT-1]}\")\"\n"
         "        if [[ -n \"$choices\" ]]; then compadd -- ${=choices}; else _files; fi\n"
         "        return\n"
         "    fi\n"
         "    if [[ \"$cur\" == -* ]]; then\n"
         "        compadd -- ${=$(__vesk_flags \"$cmd\")}\n"
         "        return\n"
         "    fi\n"
         "    local subs=\"$(__vesk_subcommands \"$node\")\"\n"
         "    if (( ! stop )) && [[ -n \"$subs\" ]]; then compadd -- ${=subs}; else _files; fi\n"
         "}\n\n"
         "if [[ \"${funcstack[1]}\" == _vesk ]]; then\n"
         "    _vesk \"$@\"\n"
         "else\n"
         "    compdef _vesk vesk\n"
         "fi\n";
}

std::string Fish(const Tables& t) {
  // The walk is spelled out again because fish cannot run the syntax of kShWalk; a change to one
  // needs the same change in the other. last remembers the flag whose value is being typed. -f
  // turns off fish's own file names, so the function calls __fish_complete_path where they are
  // wanted.
  return "# fish completion for vesk\n\n" + FishSwitch("__vesk_subcommands", t.subcommands) +
         FishSwitch("__vesk_flags", t.flags) + FishSwitch("__vesk_value_flags", t.valueFlags) +
         FishSwitch("__vesk_flag_choices", t.choices) +
         R"(function __vesk_complete
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l cur (commandline -ct)
    set -l cmd ''
    set -l node ''
    set -l skip 0
    set -l stop 0
    set -l last ''
    for word in $tokens
        set last $word
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch $word
            case '--*=*'
                continue
            case '-*'
                if contains -- $word (string split ' ' -- (__vesk_value_flags "$cmd"))
                    set skip 1
                end
                continue
        end
        if test $stop -eq 1
            continue
        end
        if contains -- $word (string split ' ' -- (__vesk_subcommands "$node"))
            if test "$cmd" = help
                set node (string trim -- "$node $word")
            else if test -z "$cmd"; and test "$word" = help
                set cmd help
                set node ''
            else
                set cmd (string trim -- "$cmd $word")
                set node $cmd
            end
        else
            set stop 1
        end
    end
    if test $skip -eq 1
        set -l choices (__vesk_flag_choices $last)
        if test -n "$choices"
            string split ' ' -- $choices
        else
            __fish_complete_path $cur
        end
        return
    end
    if string match -q -- '-*' $cur
        string split ' ' -- (__vesk_flags "$cmd")
        return
    end
    set -l subs (__vesk_subcommands "$node")
    if test $stop -eq 0; and test -n "$subs"
        string split ' ' -- $subs
    else
        __fish_complete_path $cur
    end
end

complete -c vesk -f -a '(__vesk_complete)'
)";
}

}  // namespace

std::optional<std::string> CompletionScript(std::string_view shell) {
  Tables t = BuildTables();
  if (shell == "bash") return Bash(t);
  if (shell == "zsh") return Zsh(t);
  if (shell == "fish") return Fish(t);
  return std::nullopt;
}

// `vesk completion <shell>` and `vesk completion bash|zsh|fish`.
void RunCompletion(const Invocation& in) {
  // "completion bash" is a command of its own, named after the shell; plain "completion" takes the
  // shell from its first argument, and without one prints its help and succeeds.
  const bool perShell = in.command.path != "completion";
  if (!perShell && in.args.empty()) {
    std::fputs(HelpText(in.command).c_str(), stdout);
    return;
  }
  const std::string shell = perShell ? in.command.Name() : in.args.front();
  auto script = CompletionScript(shell);
  if (!script) {
    std::fprintf(stderr, "Error: unknown shell \"%s\" (bash, zsh or fish)\n", shell.c_str());
    std::exit(1);
  }
  std::fputs(script->c_str(), stdout);
}

}  // namespace vesk::cmd
