/*
 * Limits warnings by kind: under a mutex, a call either adds to its kind's count of suppressed
 * lines or takes that count, resets it and logs.
 */
#include "pkg/logging/throttle.h"

namespace ferrolane::logging {

ThrottledWarnings::ThrottledWarnings(Logger* log, std::chrono::nanoseconds every, Clock clock)
    : log_(log), every_(every), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void ThrottledWarnings::Warn(const std::string& kind, std::string_view msg, std::vector<Field> fields,
                             std::source_location loc) {
  if (log_ == nullptr) return;
  std::int64_t suppressed = 0;
  {
    std::lock_guard lock(mu_);
    Kind& k = kinds_[kind];
    const auto now = clock_();
    // written lets the first warning of a kind through whatever the clock reads; a gap of exactly
    // every_ writes again.
    if (k.written && now - k.last < every_) {
      ++k.suppressed;
      return;
    }
    k.written = true;
    k.last = now;
    // Copied out under the lock so that the logger can run without it and slow output does not
    // block other callers here.
    suppressed = k.suppressed;
    k.suppressed = 0;
  }
  if (suppressed > 0) fields.push_back(Field::Int("alsoSinceLastLine", suppressed));
  log_->Log(Level::kWarn, msg, std::move(fields), loc);
}

}  // namespace ferrolane::logging
