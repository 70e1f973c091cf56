// Shell completion scripts for the whole command tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::cmd {

// The completion script for shell ("bash", "zsh" or "fish"), or nullopt.
std::optional<std::string> CompletionScript(std::string_view shell);

}  // namespace vesk::cmd
