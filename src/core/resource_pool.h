// The slot pool: slot n stands for local port portStart+n and firewall mark
// markStart+n.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/config.h"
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

// The start-up sizing decision: the pool, and which INFO record the assembly
// logs for it. With defaults the message is "ResourcePool initialized with
// defaults" and only "maxDevices" is logged; otherwise "ResourcePool
// initialized" with "portStart", "markStart" and "maxDevices".
struct PoolSizing {
  std::unique_ptr<ResourcePool> pool;
  bool withDefaults = false;
  std::string message;
  std::int64_t portStart = 0;
  std::int64_t markStart = 0;
  std::int64_t maxDevices = 0;
};

// cfg is null when the configuration file did not load.
PoolSizing SizeResourcePool(const GatewayConfig* cfg);

}  // namespace ferrolane::core
