/*
 * Builds one record per call and offers it to the sinks in order, each behind its own level test.
 * Info, Warn and Fatal fix the level and hand on the position of their caller. What a sink's Write
 * returns is dropped, while Sync reports a sink's error to whoever calls it. A fatal record ends
 * the process inside Log, after all sinks have been flushed.
 */
#include "pkg/logging/logger.h"

#include <unistd.h>

#include <cstdio>

namespace ferrolane::logging {

Logger::Logger(std::vector<std::shared_ptr<Sink>> sinks) : sinks_(std::move(sinks)) {}

void Logger::Info(std::string_view msg, std::vector<Field> fields, std::source_location loc) {
  Log(Level::kInfo, msg, std::move(fields), loc);
}

void Logger::Warn(std::string_view msg, std::vector<Field> fields, std::source_location loc) {
  Log(Level::kWarn, msg, std::move(fields), loc);
}

void Logger::Fatal(std::string_view msg, std::vector<Field> fields, std::source_location loc) {
  Log(Level::kFatal, msg, std::move(fields), loc);
  _exit(1);  // not reached: Log ends the process for fatal records
}

void Logger::Log(Level level, std::string_view msg, std::vector<Field> fields, std::source_location loc) {
  Record rec;
  rec.time = std::chrono::system_clock::now();
  rec.level = level;
  rec.message = std::string(msg);
  // A std::string must not be built from a null pointer; file then stays empty and ShortCaller
  // gives "undefined".
  if (loc.file_name() != nullptr) rec.file = loc.file_name();
  rec.line = static_cast<int>(loc.line());
  for (const auto& sink : sinks_) {
    if (sink->Enabled(level)) sink->Write(rec, fields);
  }
  if (level == Level::kFatal) {
    Sync();
    // No destructors or exit handlers: other threads are still running and
    // may hold the objects those would tear down.
    _exit(1);
  }
}

Error Logger::Sync() {
  Error first;
  for (const auto& sink : sinks_) {
    Error err = sink->Sync();
    // Goes on after a failure so that each sink gets flushed; later errors are dropped.
    if (err && !first) first = err;
  }
  return first;
}

std::string LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kDPanic: return "dpanic";
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
  }
  return "Level(" + std::to_string(static_cast<int>(level)) + ")";
}

std::string ShortCaller(std::string_view file, int line) {
  if (file.empty()) return "undefined";
  std::string_view shortPath = file;
  std::size_t last = file.rfind('/');
  // The test last > 0 keeps last - 1 from wrapping. "/src/net/a.cpp" has slashes at 0, 4 and 8,
  // and the one at 4 gives "net/a.cpp". With fewer than two slashes the whole path stays.
  if (last != std::string_view::npos && last > 0) {
    std::size_t prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) shortPath = file.substr(prev + 1);
  }
  std::string out(shortPath);
  out += ':';
  out += std::to_string(line);
  return out;
}

}  // namespace ferrolane::logging
