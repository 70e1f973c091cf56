#include "cmd/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace vesk::cmd {

void LogLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line += text;
  if (line.back() != '\n') line += '\n';
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
}

void Fatal(std::string_view text) {
  LogLine(text);
  std::exit(1);
}

void FatalWithHint(std::string_view text, std::string_view hint) {
  LogLine(text);
  std::string line(hint);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fputs(line.c_str(), stderr);
  std::exit(1);
}

}  // namespace vesk::cmd
