// Endpoints whose handlers are still to be written.
#include "api/router.h"

namespace ferrolane::api {

// These answer 501 without looking at the request. The answer goes through WriteError, so a caller
// gets a line of plain text and not the JSON envelope of a success.
void GatewayAPI::HandleRouterDevices(Writer& w, Request&) { WriteError(w, 501, "not implemented"); }
void GatewayAPI::HandleRouterDiagnostics(Writer& w, Request&) { WriteError(w, 501, "not implemented"); }
void GatewayAPI::HandleAuthStatus(Writer& w, Request&) { WriteError(w, 501, "not implemented"); }
void GatewayAPI::HandleConfigAgents(Writer& w, Request&) { WriteError(w, 501, "not implemented"); }
void GatewayAPI::HandleLogs(Writer& w, Request&) { WriteError(w, 501, "not implemented"); }

}  // namespace ferrolane::api
