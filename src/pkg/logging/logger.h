// The structured logger used by start-up and shutdown code: typed fields,
// caller position, levels, and pluggable sinks (the console and the log ring).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/errors/error.h"

namespace ferrolane::logging {

// Levels in ascending severity; the numbers are the ones the log ring reports.
enum class Level : int { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2, kDPanic = 3, kPanic = 4, kFatal = 5 };

struct Field {
  using Value = std::variant<std::string, std::int64_t, bool, std::vector<std::string>, Error>;
  std::string key;
  Value value;

  static Field String(std::string key, std::string v) { return {std::move(key), std::move(v)}; }
  static Field Int(std::string key, std::int64_t v) { return {std::move(key), v}; }
  static Field Bool(std::string key, bool v) { return {std::move(key), v}; }
  static Field Strings(std::string key, std::vector<std::string> v) { return {std::move(key), std::move(v)}; }
  // Always under the key "error"; an empty error carries nothing.
  static Field Err(Error e) { return {"error", std::move(e)}; }
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  std::string file;  // source path as compiled, empty when unknown
  int line = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual Error Write(const Record& record, const std::vector<Field>& fields) = 0;
  virtual Error Sync() = 0;
};

class Logger {
 public:
  explicit Logger(std::vector<std::shared_ptr<Sink>> sinks);

  void Info(std::string_view msg, std::vector<Field> fields = {},
            std::source_location loc = std::source_location::current());
  void Warn(std::string_view msg, std::vector<Field> fields = {},
            std::source_location loc = std::source_location::current());
  // Writes the record, flushes every sink and ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view msg, std::vector<Field> fields = {},
                          std::source_location loc = std::source_location::current());
  void Log(Level level, std::string_view msg, std::vector<Field> fields, std::source_location loc);
  Error Sync();

 private:
  std::vector<std::shared_ptr<Sink>> sinks_;
};

// The console sink: one tab-separated line per record on standard error.
std::shared_ptr<Sink> NewConsoleSink();
// The same layout on another descriptor (tests).
std::shared_ptr<Sink> NewConsoleSink(int fd);

// "debug", "info", ... "fatal"; "Level(%d)" for any other number.
std::string LevelName(Level level);
// "dir/file.cpp:line" from the last directory and the file name of the path;
// "undefined" when the record carries no position.
std::string ShortCaller(std::string_view file, int line);

}  // namespace ferrolane::logging
