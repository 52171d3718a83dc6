// Log lines of one kind at most once every 10 s, as the API writes its
// warnings: any LAN host can make the relay refuse as fast as it connects,
// and OpenWrt's log buffer is small. A kind is the line's reason; the next
// line of a kind says how many were left out since its last one.
#pragma once

#include <cstdint>

namespace ferrolane::relay {

class LogThrottle {
 public:
  static constexpr std::int64_t kEveryMs = 10'000;

  // Whether a line of `kind` (a string that lives as long as the process)
  // may be written at nowMs; when it may, leftOut counts those of its kind
  // held back since its last line.
  bool Allow(const char* kind, std::int64_t nowMs, std::uint32_t& leftOut);

  // A kind with lines held back kEveryMs after its last line, so that a
  // burst that ends is still counted: its count goes to leftOut and the
  // kind counts as written now. nullptr when there is none.
  const char* Due(std::int64_t nowMs, std::uint32_t& leftOut);

  // Whether any kind has lines held back, for Due to count later.
  bool Holding() const;

 private:
  struct Slot {
    const char* kind = nullptr;
    std::int64_t last = 0;
    std::uint32_t left = 0;
  };
  // The relay has about 30 reasons; more kinds than slots share the last.
  static constexpr int kSlots = 40;
  Slot slots_[kSlots];
};

}  // namespace ferrolane::relay
