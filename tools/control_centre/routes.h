// The control centre's HTTP paths.
#pragma once

#include <httplib.h>

#include "faults.h"
#include "gatekeeper.h"
#include "lease_book.h"

namespace ferrolane::cc {

// faults may be null: every request is served as asked.
void InstallRoutes(httplib::Server& server, Gatekeeper& gate, LeaseBook& book, FaultPlan* faults = nullptr);

}  // namespace ferrolane::cc
