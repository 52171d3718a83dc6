// The slot pool: slot n stands for local port portStart+n and firewall mark
// markStart+n.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

#include "core/types.h"

namespace ferrolane::core {

class ResourcePool {
 public:
  ResourcePool(std::int64_t portStart, std::int64_t markStart, std::int64_t maxSlots);

  // The lowest free slot, or "resource pool exhausted: all %d slots in use".
  Result<SlotAllocation> Allocate();
  void Release(std::int64_t slot);
  void MarkUsed(std::int64_t slot);

  std::int64_t PortStart() const { return portStart; }
  std::int64_t MarkStart() const { return markStart; }
  std::int64_t MaxSlots() const { return maxSlots; }

 private:
  std::mutex mu;
  const std::int64_t portStart;
  const std::int64_t markStart;
  const std::int64_t maxSlots;
  std::set<std::int64_t> used;
};

}  // namespace ferrolane::core
