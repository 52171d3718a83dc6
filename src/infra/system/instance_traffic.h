// The daemon's side of a relay instance's figures socket: the instance
// answers each connection with one line of JSON and closes it,
// {"bytes_out":N,"bytes_in":N,"connections":N,"udp_associations":N}.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/types.h"

namespace ferrolane::system {

// Reads an answer: an object whose four members are integers from 0 to
// 2^64-1, each given once (members it does not know are ignored). Anything
// else is an error and gives no figures.
Result<core::InstanceTraffic> ParseInstanceTraffic(std::string_view answer);

// Connects to the socket at path and reads its answer, waiting at most wait
// in all.
Result<core::InstanceTraffic> ReadInstanceTraffic(const std::string& path, std::chrono::milliseconds wait);

}  // namespace ferrolane::system
