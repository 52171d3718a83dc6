// The operator's road to proxying a device: a registration on behalf of one
// of the allowed agents, for pages that hold the operator token but never an
// agent's secret.
#include "api/server.h"

#include <algorithm>

namespace ferrolane::api {

void GatewayAPI::HandleOperatorRegister(Writer& w, Request& r) {
  auto [v, decodeErr] = DecodeBody(r.Body());
  std::string mac, ip, agentID, province, city;
  if (!decodeErr) decodeErr = ExpectObject(v, "OperatorRegisterRequest");
  for (auto [key, out] : {std::pair{"mac", &mac}, {"ip", &ip}, {"agent_id", &agentID}, {"province", &province},
                          {"city", &city}}) {
    if (!decodeErr) decodeErr = jsonx::ReadMember(v, key, *out);
  }
  if (decodeErr) return WriteError(w, 400, "bad request: " + decodeErr.Message());
  if (agentID.empty()) return WriteError(w, 400, "missing agent_id");
  // Without either, /register would look up the caller, which is the
  // operator's own machine and not the device.
  if (mac.empty() && ip.empty()) return WriteError(w, 400, "missing mac or ip");

  const auto allowed = auth->GetCredentials().first;
  auto agent = std::find_if(allowed.begin(), allowed.end(), [&](const auto& c) { return c.AgentID == agentID; });
  if (agent == allowed.end()) return WriteError(w, 404, "agent " + agentID + " not found in allowed_agents");

  // The agent's own registration, so that answers, one-device-per-agent and
  // the undo of a failed step are those of /register.
  ordered_json body = ordered_json::object();
  body["api_key"] = agent->APIKey;
  body["api_secret"] = agent->APISecret;
  body["mac"] = mac;
  body["ip"] = ip;
  body["province"] = province;
  body["city"] = city;
  r.body = body.dump();
  HandleRegister(w, r);
}

}  // namespace ferrolane::api
