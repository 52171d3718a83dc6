#include "core/state_writer.h"

#include <algorithm>

namespace ferrolane::core {

StateWriter::StateWriter(StateManager* sm, Clock::duration refreshDelay)
    : sm(sm), refreshDelay(refreshDelay), thread([this] { run(); }) {}

StateWriter::~StateWriter() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  wake.notify_all();
  thread.join();
}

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
      pendingUrgent = (pending && pendingUrgent) || !refreshOnly;
      pending = std::move(snapshot);
      pendingSeq = seq;
    }
  }
  wake.notify_one();
}

void StateWriter::WaitFlushed() {
  std::unique_lock lock(mu);
  const std::uint64_t target = reserved;
  ++flushWaiters;
  wake.notify_one();
  done.wait(lock, [&] { return written >= target; });
  --flushWaiters;
}

void StateWriter::run() {
  std::unique_lock lock(mu);
  for (;;) {
    wake.wait(lock, [&] { return pending.has_value() || stopping; });
    if (!pending) return;  // stopping, and nothing left to write
    while (pending && !pendingUrgent && !stopping && flushWaiters == 0 && Clock::now() < lastWrite + refreshDelay) {
      wake.wait_until(lock, lastWrite + refreshDelay);
    }
    DeviceMap snapshot = std::move(*pending);
    const std::uint64_t seq = pendingSeq;
    pending.reset();
    pendingUrgent = false;
    lock.unlock();
    sm->Flush(snapshot);  // a failed write keeps the previous file; nobody is told
    lock.lock();
    lastWrite = Clock::now();
    written = std::max(written, seq);
    done.notify_all();
  }
}

}  // namespace ferrolane::core
