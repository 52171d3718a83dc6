/*
 * Limits, by the caller's clock, how often log lines and ICMP errors go out: Allow counts the
 * lines it holds back for Due to hand over later, while Take spends tokens regrown from elapsed
 * time.
 */
#include "relay/throttle.h"

#include <cstring>

namespace ferrolane::relay {

bool LogThrottle::Allow(const char* kind, std::int64_t nowMs, std::uint32_t& leftOut) {
  // Stands when every slot belongs to another kind, whose time and count are then shared.
  Slot* s = &slots_[kSlots - 1];
  for (Slot& t : slots_) {
    if (t.kind == nullptr || t.kind == kind || std::strcmp(t.kind, kind) == 0) {
      s = &t;
      break;
    }
  }
  if (s->kind != nullptr && nowMs - s->last < kEveryMs) {
    ++s->left;
    return false;
  }
  if (s->kind == nullptr) s->kind = kind;
  s->last = nowMs;
  leftOut = s->left;
  s->left = 0;
  return true;
}

const char* LogThrottle::Due(std::int64_t nowMs, std::uint32_t& leftOut) {
  for (Slot& s : slots_) {
    if (s.kind == nullptr) break;
    if (s.left > 0 && nowMs - s.last >= kEveryMs) {
      leftOut = s.left;
      s.left = 0;
      s.last = nowMs;
      return s.kind;
    }
  }
  return nullptr;
}

bool LogThrottle::Holding() const {
  for (const Slot& s : slots_) {
    if (s.kind == nullptr) break;
    if (s.left > 0) return true;
  }
  return false;
}

bool IcmpBucket::Take(std::int64_t nowMs) {
  if (tokens_ >= kBurst || nowMs < at_) {
    tokens_ = tokens_ < kBurst ? tokens_ : kBurst;
    at_ = nowMs;
  } else if (const std::int64_t grown = (nowMs - at_) / kEveryMs; grown > 0) {
    tokens_ = grown >= kBurst - tokens_ ? kBurst : tokens_ + static_cast<int>(grown);
    // Keeps the remainder: from 0 tokens and at_ 0, 120 ms adds 2 and moves at_ to 100, leaving 20
    // ms towards the next.
    at_ = tokens_ == kBurst ? nowMs : at_ + grown * kEveryMs;
  }
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

}  // namespace ferrolane::relay
