// The control centre's HTTP paths.
#pragma once

#include <httplib.h>

#include "gatekeeper.h"
#include "lease_book.h"

namespace ferrolane::cc {

void InstallRoutes(httplib::Server& server, Gatekeeper& gate, LeaseBook& book);

}  // namespace ferrolane::cc
