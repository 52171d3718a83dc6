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

// Ownership of a device by one repair (the Renewing flag), given back when
// the claim ends.
class RecoveryClaim {
 public:
  RecoveryClaim(DeviceManager& dm, DevicePtr device)
      : dm_(dm), device_(std::move(device)), owned_(dm_.TryBeginRecovery(device_)) {}
  ~RecoveryClaim() {
    if (owned_) dm_.EndRecovery(device_);
  }
  RecoveryClaim(const RecoveryClaim&) = delete;
  RecoveryClaim& operator=(const RecoveryClaim&) = delete;

  explicit operator bool() const { return owned_; }

 private:
  DeviceManager& dm_;
  DevicePtr device_;
  bool owned_;
};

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

// A record read back from an old state file may lack its credential; the
// control centre then sees an empty one and refuses it.
inline const AgentCredential& credentialOf(const DevicePtr& device) {
  static const AgentCredential kNone;
  return device->Credential ? *device->Credential : kNone;
}

}  // namespace ferrolane::core
