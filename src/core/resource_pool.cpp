/*
 * Hands out the lowest free slot number from a mutex-guarded set, the number being the offset
 * added to both the port start and the mark start, and sizes the pool from the configuration or
 * from built-in defaults.
 */
#include "core/resource_pool.h"

namespace ferrolane::core {

namespace {
constexpr std::int64_t kDefaultPortStart = 12301;
constexpr std::int64_t kDefaultMarkStart = 1;
constexpr std::int64_t kDefaultMaxDevices = 50;
}  // namespace

ResourcePool::ResourcePool(std::int64_t portStart, std::int64_t markStart, std::int64_t maxSlots)
    : portStart(portStart), markStart(markStart), maxSlots(maxSlots) {}

Result<SlotAllocation> ResourcePool::Allocate() {
  std::lock_guard lock(mu);
  for (std::int64_t n = 0; n < maxSlots; ++n) {
    // insert reports false for a number already held. With starts 12301 and 1 and slots 0 and 2 in
    // use, this takes slot 1, port 12302, mark 2.
    if (used.insert(n).second) return {SlotAllocation{n, portStart + n, markStart + n}, {}};
  }
  return {{}, Error::New("resource pool exhausted: all " + std::to_string(maxSlots) + " slots in use")};
}

void ResourcePool::Release(std::int64_t slot) {
  std::lock_guard lock(mu);
  used.erase(slot);
}

void ResourcePool::MarkUsed(std::int64_t slot) {
  // A number outside this pool's range is ignored; maxSlots is const, so the check needs no lock.
  if (slot < 0 || slot >= maxSlots) return;
  std::lock_guard lock(mu);
  used.insert(slot);
}

PoolSizing SizeResourcePool(const GatewayConfig* cfg) {
  PoolSizing s;
  // Without a positive MaxDevices the configured starts are ignored too.
  if (cfg != nullptr && cfg->Network.MaxDevices > 0) {
    // Only 0 means "not set"; negative starts are taken as they are.
    s.portStart = cfg->Network.RedsocksPortStart != 0 ? cfg->Network.RedsocksPortStart : kDefaultPortStart;
    s.markStart = cfg->Network.MarkIDStart != 0 ? cfg->Network.MarkIDStart : kDefaultMarkStart;
    s.maxDevices = cfg->Network.MaxDevices;
    s.message = "ResourcePool initialized";
  } else {
    s.portStart = kDefaultPortStart;
    s.markStart = kDefaultMarkStart;
    s.maxDevices = kDefaultMaxDevices;
    s.withDefaults = true;
    s.message = "ResourcePool initialized with defaults";
  }
  s.pool = std::make_unique<ResourcePool>(s.portStart, s.markStart, s.maxDevices);
  return s;
}

}  // namespace ferrolane::core
