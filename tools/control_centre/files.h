// The agents file and the pool file.
#pragma once

#include <string>
#include <vector>

#include "gatekeeper.h"
#include "lease_book.h"

namespace ferrolane::cc {

// [{"api_key", "api_secret", "agent_id", "agent_name"}, ...], or the same
// list under "agents". Returns an error text, empty on success.
std::string LoadAgents(const std::string& path, std::vector<Agent>& out);

// [{"host", "port", "user", "pass", "province", "city", "district",
//   "public_ip", "max_leases"}, ...], or the same list under "proxies".
std::string LoadPool(const std::string& path, std::vector<Endpoint>& out);

}  // namespace ferrolane::cc
