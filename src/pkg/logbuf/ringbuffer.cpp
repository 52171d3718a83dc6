/*
 * Keeps the newest log entries in a fixed array, overwriting the oldest, and answers filtered
 * queries on them. Write advances head, the next slot to fill, and count under the exclusive lock;
 * Query and Count take it shared, so readers do not block each other. ToJSON turns an entry into a
 * record with a fixed member order.
 */
#include "pkg/logbuf/ringbuffer.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "pkg/logging/local_time.h"
#include "pkg/text/fold.h"

namespace ferrolane::logbuf {
namespace {

using text::EqualFold;

// Bytes outside A to Z, including those of multi-byte characters, pass unchanged.
std::string ToLowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::string FormatRFC3339Nano(TimePoint t) { return logging::FormatLocalTime(t, 9, true, true); }

jsonx::ordered_json ToJSON(const Entry& e) {
  jsonx::ordered_json j;
  j["timestamp"] = FormatRFC3339Nano(e.Timestamp);
  j["level"] = e.Level;
  j["caller"] = e.Caller;
  j["message"] = e.Message;
  if (!e.Fields.empty()) {
    jsonx::ordered_json fields = jsonx::ordered_json::object();
    for (const auto& [k, v] : e.Fields) fields[k] = v;
    j["fields"] = std::move(fields);
  }
  return j;
}

RingBuffer::RingBuffer(std::int64_t capacity) : capacity(capacity) {
  // A capacity of zero would make the remainder in Write a division by zero.
  if (capacity < 1) throw std::invalid_argument("logbuf: ring capacity must be at least 1");
  entries.resize(static_cast<std::size_t>(capacity));
}

void RingBuffer::Write(TimePoint timestamp, std::string level, std::string caller, std::string message,
                       std::map<std::string, std::string> fields) {
  Entry e{timestamp, std::move(level), std::move(caller), std::move(message), std::move(fields)};
  std::unique_lock lock(mu);
  entries[static_cast<std::size_t>(head)] = std::move(e);
  // With capacity 3, the fourth write lands in slot 0 and leaves head at 1 and count at 3.
  head = (head + 1) % capacity;
  if (count < capacity) ++count;
}

std::vector<Entry> RingBuffer::Query(std::int64_t lines, const std::string& level, TimePoint since,
                                     const std::string& search) const {
  const std::string needle = ToLowerASCII(search);
  std::vector<Entry> out;
  std::shared_lock lock(mu);
  if (count == 0) return out;
  // In a full ring head points at the oldest entry; before that the oldest is in slot 0. With
  // capacity 3 and head 1, the walk visits slots 0, 2, 1.
  const std::int64_t start = count == capacity ? head : 0;
  // Walk from the newest record back so that only the kept ones are copied.
  for (std::int64_t i = count - 1; i >= 0; --i) {
    // Zero or a negative number of lines means no limit.
    if (lines > 0 && static_cast<std::int64_t>(out.size()) == lines) break;
    const Entry& e = entries[static_cast<std::size_t>((start + i) % capacity)];
    if (!level.empty() && !EqualFold(e.Level, level)) continue;
    // An older entry is skipped instead of ending the walk, because timestamps come from the
    // caller and need not ascend.
    if (since != TimePoint{} && e.Timestamp < since) continue;
    if (!needle.empty() && ToLowerASCII(e.Message).find(needle) == std::string::npos) continue;
    out.push_back(e);
  }
  // out holds copies, so the reversal to oldest-first needs no lock.
  lock.unlock();
  std::reverse(out.begin(), out.end());
  return out;
}

std::int64_t RingBuffer::Count() const {
  std::shared_lock lock(mu);
  return count;
}

std::shared_ptr<RingBuffer> New(std::int64_t capacity) { return std::make_shared<RingBuffer>(capacity); }

}  // namespace ferrolane::logbuf
