// The worker threads: take a job (slow ones within their share), run the
// handler, queue the answer and wake the event thread.
#include "api/front_workers.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <utility>

namespace ferrolane::api::front_internal {
namespace {

// After a request with a body at least this large, freed memory is handed
// back to the system: glibc keeps it otherwise, and a burst of large bodies
// would stay in the daemon's resident size for good. musl has no
// malloc_trim; its allocator maps large blocks apart and unmaps them when
// they are freed.
constexpr std::size_t kTrimAfterBody = 64 << 10;

void GiveBackMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

FrontWorkers::FrontWorkers(const FrontLimits& limits, const FrontHooks& hooks, std::function<void()> wake)
    : limits_(limits), hooks_(hooks), wake_(std::move(wake)) {}

FrontWorkers::~FrontWorkers() { Stop(); }

void FrontWorkers::Start() {
  for (std::size_t i = 0; i < limits_.workers; ++i) {
    threads_.emplace_back([this] { Loop(); });
  }
}

void FrontWorkers::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void FrontWorkers::Push(Job job) {
  {
    std::lock_guard lock(mu_);
    (job.slow ? slowJobs_ : jobs_).push_back(std::move(job));
  }
  cv_.notify_one();
}

std::deque<Done> FrontWorkers::TakeDone() {
  std::deque<Done> ready;
  std::lock_guard lock(mu_);
  ready.swap(done_);
  return ready;
}

std::size_t FrontWorkers::SlowShare() const {
  return std::max<std::size_t>(1, std::min(limits_.slowWorkers, limits_.workers - 1));
}

void FrontWorkers::Loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      auto slowReady = [&] { return !slowJobs_.empty() && slowRunning_ < SlowShare(); };
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty() || slowReady(); });
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      } else if (slowReady()) {
        job = std::move(slowJobs_.front());
        slowJobs_.pop_front();
        ++slowRunning_;
      } else {
        return;
      }
    }
    Writer w;
    try {
      hooks_.handle(w, *job.req);
    } catch (...) {
      w = Writer();
      hooks_.error(w, 500);
    }
    const bool head = job.req->method == "HEAD";
    const bool large = job.req->body.size() >= kTrimAfterBody;
    job.req.reset();  // ends the request's context before the answer leaves
    {
      std::lock_guard lock(mu_);
      done_.push_back({job.conn, Serialize(w, head, false), false});
      if (job.slow) --slowRunning_;
    }
    wake_();
    if (large) GiveBackMemory();
  }
}

}  // namespace ferrolane::api::front_internal
