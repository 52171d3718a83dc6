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

// The ICMP errors the relay writes itself to refuse a device's datagrams, as
// a token bucket: a burst, then a steady rate; what comes over it is dropped,
// as the kernel drops its own errors over its limit. Figures: the kernel
// allows a host 50 at once and 1000 a second in all (icmp_msgs_burst,
// icmp_msgs_per_sec), and one peer far fewer; an instance serves one device,
// and each app on it needs one error per socket to fall back at once, so a
// burst of 50 for the apps of a device starting together, then one every
// 50 ms (20 a second): enough for apps trying again, while a device flooding
// refused datagrams gets no more than that back. Refilled from the time of
// the next refusal, so an idle relay needs no timer for it.
class IcmpBucket {
 public:
  static constexpr int kBurst = 50;
  static constexpr std::int64_t kEveryMs = 50;

  // Whether an error may be written at nowMs (a monotonic clock); takes
  // its token when it may.
  bool Take(std::int64_t nowMs);

 private:
  int tokens_ = kBurst;
  std::int64_t at_ = 0;  // when the next token started to grow
};

}  // namespace ferrolane::relay
