// Log lines of the front end: the local date and time ("YYYY/MM/DD HH:MM:SS ")
// followed by the text, on standard error. Fatal ends the process with status 1.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vesk::cmd {

// Whether standard error may carry colour: it is a terminal and NO_COLOR is
// not set (to anything but the empty text).
bool ColourOnStderr();

// Writes one dated line on standard error (a line break is added when
// missing). Colour codes in the text are kept only where ColourOnStderr();
// lines after the first are written as they are, undated (advice).
void LogLine(std::string_view text);

// Writes the dated line and exits with status 1.
[[noreturn]] void Fatal(std::string_view text);

// Writes the dated line, then one line of advice (what the user can do about
// it, undated), and exits with status 1.
[[noreturn]] void FatalWithHint(std::string_view text, std::string_view hint);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vesk::cmd
