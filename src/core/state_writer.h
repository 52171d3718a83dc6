// The one background writer of the temporary state file. Each change of the
// device set hands it a numbered snapshot; it keeps only the newest one not
// yet written, so a burst of changes costs a few writes, and an older
// snapshot never lands after a newer one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/state_manager.h"
#include "pkg/clock/clock.h"

namespace ferrolane::core {

class StateWriter {
 public:
  // A refresh of last-seen times alone waits this long after the previous
  // write: they only matter against a timeout of minutes, and agents'
  // heartbeats would otherwise cost a synced write each.
  static constexpr Clock::Duration kRefreshDelay = std::chrono::seconds(10);

  // The delay is measured on clock.
  StateWriter(StateManager* sm, std::shared_ptr<Clock> clock, Clock::Duration refreshDelay = kRefreshDelay);
  // Writes what is still pending, then stops the thread.
  ~StateWriter();
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // The next sequence number. Take it while the registry lock that guards
  // the snapshot is held, so that numbers follow the order of the snapshots.
  std::uint64_t Reserve();
  // Hands over the snapshot numbered seq; one older than what is already
  // pending or written is dropped. Returns at once. Any change but a
  // refresh is written without delay, with the refreshes pending before it.
  void Submit(std::uint64_t seq, DeviceMap snapshot, bool refreshOnly = false);
  // Blocks until every number reserved so far is written or superseded,
  // writing a delayed refresh at once.
  void WaitFlushed();

 private:
  void run();
  // Wakes the thread, also from a delayed refresh's wait on the clock.
  void wakeLocked();

  StateManager* sm;
  const std::shared_ptr<Clock> clock;
  std::mutex mu;
  std::condition_variable wake;
  CancelFunc endDelay;  // ends the clock wait in progress, if any
  std::condition_variable done;
  std::uint64_t reserved = 0;
  std::uint64_t written = 0;  // highest number on disk (or whose write failed)
  std::uint64_t pendingSeq = 0;
  std::optional<DeviceMap> pending;
  bool pendingUrgent = false;
  int flushWaiters = 0;
  const Clock::Duration refreshDelay;
  Clock::TimePoint lastWrite = Clock::TimePoint::min();
  bool stopping = false;
  std::thread thread;  // last: started once the fields above exist
};

}  // namespace ferrolane::core
