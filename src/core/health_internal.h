// Helpers shared by the supervision loop's source files.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/types.h"

namespace ferrolane::core {

// The host's interfaces' hardware addresses, whatever their state.
std::vector<std::vector<unsigned char>> listHardwareAddresses();

// What the sweep needs of a live record's changing fields, read under the
// registry's read lock.
struct DeviceView {
  std::optional<ProxyConfig> lease;
  bool busy = false;
};

inline DeviceView viewOf(const DeviceManager& dm, const DevicePtr& device) {
  DeviceView v;
  dm.WithReadLock([&] {
    v.busy = device->Renewing;
    if (device->ProxyConfig) v.lease = *device->ProxyConfig;
  });
  return v;
}

}  // namespace ferrolane::core
