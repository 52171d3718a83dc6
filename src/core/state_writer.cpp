/*
 * Writes device snapshots to the temporary state file on one background thread, so that submitters
 * do not wait for the disk. Reserve numbers a change and Submit leaves its snapshot in a single
 * pending slot, where a newer one replaces an older. The thread holds a refresh-only snapshot back
 * until refreshDelay after the last write, unless an urgent one, a WaitFlushed caller or the
 * destructor cuts that short.
 */
#include "core/state_writer.h"

#include <algorithm>

namespace ferrolane::core {

StateWriter::StateWriter(StateManager* sm, std::shared_ptr<Clock> clock, Clock::Duration refreshDelay)
    : sm(sm), clock(std::move(clock)), refreshDelay(refreshDelay), thread([this] { run(); }) {}

StateWriter::~StateWriter() {
  {
    std::lock_guard lock(mu);
    // A snapshot still pending is written before the thread ends.
    stopping = true;
    wakeLocked();
  }
  wake.notify_all();
  thread.join();
}

void StateWriter::wakeLocked() { endDelay(); }

std::uint64_t StateWriter::Reserve() {
  std::lock_guard lock(mu);
  return ++reserved;
}

void StateWriter::Submit(std::uint64_t seq, DeviceMap snapshot, bool refreshOnly) {
  {
    std::lock_guard lock(mu);
    if (seq <= written) return;
    if (pending && seq <= pendingSeq) {
      // The newer snapshot pending holds this change too.
      pendingUrgent = pendingUrgent || !refreshOnly;
    } else {
      // Urgency outlives replacement: a refresh must not delay the urgent change it now carries.
      pendingUrgent = (pending && pendingUrgent) || !refreshOnly;
      pending = std::move(snapshot);
      pendingSeq = seq;
    }
    wakeLocked();
  }
  wake.notify_one();
}

void StateWriter::WaitFlushed() {
  std::unique_lock lock(mu);
  const std::uint64_t target = reserved;
  ++flushWaiters;
  wakeLocked();
  wake.notify_one();
  // Returns only once the last reserved number, or a later one, was submitted and handled.
  done.wait(lock, [&] { return written >= target; });
  --flushWaiters;
}

void StateWriter::run() {
  std::unique_lock lock(mu);
  for (;;) {
    wake.wait(lock, [&] { return pending.has_value() || stopping; });
    if (!pending) return;  // stopping, and nothing left to write
    const Clock::TimePoint due = lastWrite + refreshDelay;
    while (pending && !pendingUrgent && !stopping && flushWaiters == 0 && clock->Now() < due) {
      // A plain wait on the clock: whatever ends the delay early cancels it.
      auto [ctx, cancel] = WithCancel(Context::Background());
      // Set under the lock, so that wakeLocked can end the wait below.
      endDelay = cancel;
      lock.unlock();
      clock->WaitUntil(ctx, due);
      lock.lock();
      endDelay = CancelFunc();
    }
    DeviceMap snapshot = std::move(*pending);
    const std::uint64_t seq = pendingSeq;
    pending.reset();
    pendingUrgent = false;
    lock.unlock();
    sm->Flush(snapshot);  // a failed write keeps the previous file; nobody is told
    lock.lock();
    lastWrite = clock->Now();
    // Advances after a failed write too, or WaitFlushed would hang.
    written = std::max(written, seq);
    done.notify_all();
  }
}

}  // namespace ferrolane::core
