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

}  // namespace ferrolane::core
