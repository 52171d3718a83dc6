// A fixed-size ring of the most recent structured-log records.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/jsonx/jsonx.h"

namespace ferrolane::logbuf {

using TimePoint = std::chrono::system_clock::time_point;

struct Entry {
  TimePoint Timestamp{};                      // "timestamp", RFC 3339 with nanoseconds, local offset
  std::string Level;                          // "level"
  std::string Caller;                         // "caller"
  std::string Message;                        // "message"
  std::map<std::string, std::string> Fields;  // "fields", left out when empty
};

jsonx::ordered_json ToJSON(const Entry& e);
// RFC 3339 in local time with the fraction to nanoseconds, trailing zeros
// removed, and the zone offset ("Z" for UTC).
std::string FormatRFC3339Nano(TimePoint t);

class RingBuffer {
 public:
  explicit RingBuffer(std::int64_t capacity);  // capacity >= 1

  void Write(TimePoint timestamp, std::string level, std::string caller, std::string message,
             std::map<std::string, std::string> fields);
  // Matching records, oldest first, at most `lines` (<= 0: no limit); empty
  // level or search and a zero since mean no filter.
  std::vector<Entry> Query(std::int64_t lines, const std::string& level, TimePoint since,
                           const std::string& search) const;
  std::int64_t Count() const;

 private:
  mutable std::shared_mutex mu;
  std::vector<Entry> entries;
  std::int64_t capacity;
  std::int64_t head = 0;
  std::int64_t count = 0;
};

std::shared_ptr<RingBuffer> New(std::int64_t capacity);

}  // namespace ferrolane::logbuf
