// Structured loggers: one per package ("client", "helpers", ...), each event a
// level, a message and key/value fields. Nothing is written unless the
// environment variable VESK_LOG names a level (debug, info, warn, error); then
// events at that level or above go to standard error, one line each.
// Loggers are thread-safe; events are built only when someone will see them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.h"

namespace vesk {

enum class LogLevel { Debug = 0, Info = 1, Warn = 2, Error = 3 };

struct LogField {
  std::string key;
  std::string value;
};

struct LogEvent {
  std::string logger;  // package name
  LogLevel level = LogLevel::Info;
  std::string message;
  std::vector<LogField> fields;
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  void Log(LogLevel level, std::string_view message, std::vector<LogField> fields = {}) const;
  void Debug(std::string_view message, std::vector<LogField> fields = {}) const {
    Log(LogLevel::Debug, message, std::move(fields));
  }
  void Info(std::string_view message, std::vector<LogField> fields = {}) const {
    Log(LogLevel::Info, message, std::move(fields));
  }
  void Warn(std::string_view message, std::vector<LogField> fields = {}) const {
    Log(LogLevel::Warn, message, std::move(fields));
  }
  void Error(std::string_view message, std::vector<LogField> fields = {}) const {
    Log(LogLevel::Error, message, std::move(fields));
  }

 private:
  std::string name_;
};

// The field under which an error is attached to an event.
inline LogField ErrorField(const vesk::Error& e) { return {"error", e.text()}; }

// The package loggers.
const Logger& ClientLogger();
const Logger& HelpersLogger();

// Test hook: while set, every event of every level is also handed to `sink`
// (whatever VESK_LOG says). Pass nullptr to remove it.
using LogSink = std::function<void(const LogEvent&)>;
void SetLogSink(LogSink sink);

// "debug", "info", "warn", "error".
std::string_view LogLevelName(LogLevel level);

}  // namespace vesk
