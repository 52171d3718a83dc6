#include "core/state_writer.h"

#include <algorithm>

namespace ferrolane::core {

StateWriter::StateWriter(StateManager* sm) : sm(sm), thread([this] { run(); }) {}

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

void StateWriter::Submit(std::uint64_t seq, DeviceMap snapshot) {
  {
    std::lock_guard lock(mu);
    if (seq <= written || (pending && seq <= pendingSeq)) return;
    pending = std::move(snapshot);
    pendingSeq = seq;
  }
  wake.notify_one();
}

void StateWriter::WaitFlushed() {
  std::unique_lock lock(mu);
  const std::uint64_t target = reserved;
  done.wait(lock, [&] { return written >= target; });
}

void StateWriter::run() {
  std::unique_lock lock(mu);
  for (;;) {
    wake.wait(lock, [&] { return pending.has_value() || stopping; });
    if (!pending) return;  // stopping, and nothing left to write
    DeviceMap snapshot = std::move(*pending);
    const std::uint64_t seq = pendingSeq;
    pending.reset();
    lock.unlock();
    sm->Flush(snapshot);  // a failed write keeps the previous file; nobody is told
    lock.lock();
    written = std::max(written, seq);
    done.notify_all();
  }
}

}  // namespace ferrolane::core
