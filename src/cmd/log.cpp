/*
 * Writes dated lines on standard error and ends the process after the fatal ones. Both exits pass
 * their text through Red and LogLine, so colour is settled in one place: LogLine strips the codes
 * where ColourOnStderr says no.
 */
#include "cmd/log.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace vesk::cmd {

bool ColourOnStderr() {
  const char* no = std::getenv("NO_COLOR");
  return ::isatty(STDERR_FILENO) == 1 && !(no && *no);
}

namespace {
// Drops the "ESC [ ... m" colour sequences.
std::string WithoutColour(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
      // Only digits and semicolons closed by 'm' are dropped: "\033[31mhi" becomes "hi", while
      // "\033[2K" or a sequence cut off by the end of the text stays.
      size_t j = i + 2;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}
}  // namespace

void LogLine(std::string_view raw) {
  const std::string text = ColourOnStderr() ? std::string(raw) : WithoutColour(raw);
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line += text;
  if (line.back() != '\n') line += '\n';
  // Standard output has its own buffer: flushed first, earlier results appear above this line when
  // both streams share a terminal.
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
}

namespace {
// An error in red (LogLine drops it where colour is not wanted); a text
// that brings colours of its own keeps them.
std::string Red(std::string_view text) {
  if (text.find("\033[") != std::string_view::npos) return std::string(text);
  return "\033[31m" + std::string(text) + "\033[0m";
}
}  // namespace

void Fatal(std::string_view text) {
  LogLine(Red(text));
  std::exit(1);
}

void FatalWithHint(std::string_view text, std::string_view hint) {
  LogLine(Red(text));
  std::string line(hint);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fputs(line.c_str(), stderr);
  std::exit(1);
}

}  // namespace vesk::cmd
