/*
 * Sends each log event to an optional in-process sink and, when VESK_LOG names a level, to stderr
 * as a key=value line. The sink gets events of every level; the threshold applies to stderr alone.
 * One mutex guards the sink, for calls and replacement alike.
 */
#include "lib/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

namespace vesk {

namespace {

// The level from VESK_LOG, read once; nullopt means no output attached.
std::optional<LogLevel> ThresholdFromEnv() {
  const char* v = std::getenv("VESK_LOG");
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (s == "debug") return LogLevel::Debug;
  if (s == "info") return LogLevel::Info;
  if (s == "warn") return LogLevel::Warn;
  if (s == "error") return LogLevel::Error;
  return std::nullopt;
}

// The environment is read at the first use; later changes to VESK_LOG have no effect.
const std::optional<LogLevel>& Threshold() {
  static const std::optional<LogLevel> t = ThresholdFromEnv();
  return t;
}

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}
LogSink& Sink() {
  static LogSink s;
  return s;
}

// Values with spaces, quotes or '=' are quoted so a line stays parseable.
void AppendValue(std::string& out, std::string_view v) {
  // An empty value is written as "" so that its key is not left bare. For example, a "b" becomes
  // "a \"b\"".
  bool quote = v.empty() || v.find_first_of(" \"=\t\n") != std::string_view::npos;
  if (!quote) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out.append("\\n");
      continue;
    }
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
  }
  return "info";
}

void Logger::Log(LogLevel level, std::string_view message, std::vector<LogField> fields) const {
  {
    // The lock is held while the sink runs, so calls to it never overlap. The mutex is not
    // recursive: a sink must not log or call SetLogSink itself.
    std::lock_guard lock(SinkMutex());
    if (Sink()) Sink()(LogEvent{name_, level, std::string(message), fields});
  }
  const auto& threshold = Threshold();
  if (!threshold || level < *threshold) return;

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string line = "time=";
  line += when;
  line += " level=";
  line += LogLevelName(level);
  line += " logger=";
  line += name_;
  line += " msg=";
  AppendValue(line, message);
  for (const auto& f : fields) {
    line.push_back(' ');
    line += f.key;
    line.push_back('=');
    AppendValue(line, f.value);
  }
  line.push_back('\n');
  // One fwrite per line keeps lines from several threads from mixing.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

const Logger& ClientLogger() {
  static const Logger l("client");
  return l;
}
const Logger& HelpersLogger() {
  static const Logger l("helpers");
  return l;
}

void SetLogSink(LogSink sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace vesk
