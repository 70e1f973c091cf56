// Identity selection from the raw argument list, before the parser runs: the
// identity flag's value names the file, and a few words let an invocation run
// without any identity. Pure functions, safe anywhere.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace vesk::cmd {

// "identity", "help" and "completion" anywhere among the arguments (program
// name excluded) let the invocation run without an identity.
inline bool HasExemptWord(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i)
    if (argv[i] == "identity" || argv[i] == "help" || argv[i] == "completion") return true;
  return false;
}

// A request for help or the version ("--help", "-h", "--version" before any
// "--") needs no identity either: it only prints what the program is.
inline bool AsksForHelp(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size() && argv[i] != "--"; ++i)
    if (argv[i] == "--help" || argv[i] == "-h" || argv[i] == "--version") return true;
  return false;
}

// The identity file: storagePath followed directly (no separator) by the word
// after the later of the first "--identity" and the first "-i", or by "veskid".
// Joined forms ("--identity=a", "-ia") select nothing.
inline std::string IdentityFilePath(const std::string& storagePath, const std::vector<std::string>& argv) {
  auto first = [&](const char* word) -> long {
    auto it = std::find(argv.begin(), argv.end(), word);
    return it == argv.end() ? -1 : static_cast<long>(it - argv.begin());
  };
  long pos = std::max(first("--identity"), first("-i"));
  std::string path;
  // A trailing flag without its value selects nothing; the parser rejects it later.
  if (pos >= 0 && static_cast<size_t>(pos) + 1 < argv.size()) path = storagePath + argv[static_cast<size_t>(pos) + 1];
  if (pos < 0 || path.empty() || static_cast<size_t>(pos) + 1 >= argv.size()) path = storagePath + "veskid";
  return path;
}

}  // namespace vesk::cmd
