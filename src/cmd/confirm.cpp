/*
 * Asks a yes/no question on standard output, flushed by hand because it ends without a newline,
 * and takes just the exact answers y, Y and yes.
 */
#include "cmd/confirm.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace vesk::cmd {

bool AtTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool Confirm(const std::string& question) {
  std::fputs((question + " [y/N] ").c_str(), stdout);
  std::fflush(stdout);
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    std::fputs("\n", stdout);
    return false;
  }
  return answer == "y" || answer == "Y" || answer == "yes";
}

}  // namespace vesk::cmd
