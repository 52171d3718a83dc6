// The agents' endpoints: registration, heartbeat and unregistration.
#include <arpa/inet.h>

#include <optional>
#include <utility>

#include "api/server.h"
#include "core/auth_manager.h"

namespace ferrolane::api {
namespace {

constexpr const char* kMACRefusal = "request refused: cannot determine device MAC";

struct RegisterRequest {
  std::string APIKey;     // "api_key"
  std::string APISecret;  // "api_secret"
  std::string AgentID;    // "agent_id"
  std::string AgentName;  // "agent_name"
  std::string MAC;        // "mac"
  std::string IP;         // "ip"
  std::string Province;   // "province"
  std::string City;       // "city"
};

// The heartbeat's and the unregistration's body.
struct AgentRequest {
  std::string APIKey;     // "api_key"
  std::string APISecret;  // "api_secret"
  std::string MAC;        // "mac"
};

Error DecodeFields(const json& v, std::string_view record,
                   std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  if (Error err = ExpectObject(v, record)) return err;
  for (const auto& [key, out] : fields) {
    if (Error err = jsonx::ReadMember(v, key, *out)) return err;
  }
  return {};
}

Result<RegisterRequest> DecodeRegister(std::string_view body) {
  auto [v, err] = DecodeBody(body);
  RegisterRequest r;
  if (!err) {
    err = DecodeFields(v, "RegisterRequest",
                       {{"api_key", &r.APIKey},
                        {"api_secret", &r.APISecret},
                        {"agent_id", &r.AgentID},
                        {"agent_name", &r.AgentName},
                        {"mac", &r.MAC},
                        {"ip", &r.IP},
                        {"province", &r.Province},
                        {"city", &r.City}});
  }
  return {std::move(r), err};
}

Result<AgentRequest> DecodeAgentRequest(std::string_view body, std::string_view record) {
  auto [v, err] = DecodeBody(body);
  AgentRequest r;
  if (!err) {
    err = DecodeFields(v, record, {{"api_key", &r.APIKey}, {"api_secret", &r.APISecret}, {"mac", &r.MAC}});
  }
  return {std::move(r), err};
}

// The answer's "result"; the proxy's address and secrets stay on the gateway.
ordered_json RegisterResult(const std::string& agentID, const std::string& mac, const core::ProxyConfig& lease) {
  ordered_json r = ordered_json::object();
  r["agent_id"] = agentID;
  r["device_mac"] = mac;
  if (lease.ExpireAt > 0) r["expire_at"] = lease.ExpireAt;
  if (lease.Location) r["location"] = core::ToJSON(*lease.Location);
  r["proxy_id"] = lease.ProxyID;
  if (!lease.PublicIP.empty()) r["public_ip"] = lease.PublicIP;
  r["status"] = "active";
  return r;
}

ordered_json DeviceStatus(const std::string& mac, const char* status) {
  ordered_json r = ordered_json::object();
  r["device_mac"] = mac;
  r["status"] = status;
  return r;
}

// The status and the message's opening words of each failed step.
std::pair<int, const char*> FailureAnswer(core::ProvisionStep step) {
  switch (step) {
    case core::ProvisionStep::kConflict: return {409, "conflict: "};
    case core::ProvisionStep::kLease: return {503, "failed to acquire proxy: "};
    case core::ProvisionStep::kSlot: return {503, "resource pool exhausted: "};
    case core::ProvisionStep::kInstance: return {500, "failed to start redsocks: "};
    case core::ProvisionStep::kRedirect: return {500, "failed to redirect traffic: "};
    case core::ProvisionStep::kRegistry:
    case core::ProvisionStep::kNone: break;
  }
  return {500, "device registry failed: "};
}

}  // namespace

namespace {

bool IsIPLiteral(const std::string& ip) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, ip.c_str(), &v4) == 1 || inet_pton(AF_INET6, ip.c_str(), &v6) == 1;
}

}  // namespace

Result<core::MAC> GatewayAPI::resolveMAC(Request& r, const std::string& mac, const std::string& ip) {
  // Checked before anything looks them up, runs a script or stores them.
  if (!mac.empty()) {
    if (auto parsed = core::MAC::Parse(mac)) return {*parsed, {}};
    return {{}, Error::New("invalid MAC address")};
  }
  if (!ip.empty() && !IsIPLiteral(ip)) return {{}, Error::New("invalid IP address")};
  std::string addr = ip;
  if (addr.empty()) {
    auto [hostPort, err] = SplitHostPort(r.RemoteAddr());
    if (err) return {{}, Error::Wrap("cannot parse client address: ", err)};
    addr = hostPort.first;
  }
  if (addr.empty()) return {{}, Error::New("no MAC or IP available for ARP resolution")};
  auto [resolved, err] = systm->ResolveMAC(r.Ctx(), addr);
  if (err) return {{}, Error::Wrap("ARP lookup failed for " + addr + ": ", err)};
  if (auto parsed = core::MAC::Parse(resolved)) return {*parsed, {}};
  return {{}, Error::New("ARP lookup failed for " + addr + ": invalid MAC address")};
}

void GatewayAPI::logRefusal(Request& r, const char* kind, std::vector<logging::Field> fields) {
  if (warnings == nullptr) return;
  fields.insert(fields.begin(), logging::Field::String("peer", r.RemoteAddr()));
  fields.insert(fields.begin() + 1, logging::Field::String("path", r.path));
  warnings->Warn(kind, kind, std::move(fields));
}

void GatewayAPI::HandleRegister(Writer& w, Request& r) {
  auto [req, decodeErr] = DecodeRegister(r.Body());
  if (decodeErr) return WriteError(w, 400, "bad request");

  auto [mac, macErr] = resolveMAC(r, req.MAC, req.IP);
  if (macErr) {
    logRefusal(r, kMACRefusal, {logging::Field::String("reason", macErr.Message())});
    return WriteError(w, 400, "cannot determine device MAC: " + macErr.Message());
  }

  core::Applicant applicant{.mac = mac, .province = req.Province, .city = req.City,
                            .takeOver = true};
  if (auto [allowed, authErr] = auth->Validate(req.APIKey, req.APISecret); !authErr) {
    applicant.credential = allowed;
  } else if (req.AgentID.empty() || auth->IsSelfKeyed(req.APIKey)) {
    // A made-up identity's key signs for itself at the centre, so anyone who
    // can compute it could pass as a dynamic agent: only its own secret counts.
    return WriteError(w, 401, "unauthorized: " + authErr.Message());
  } else {
    // The control centre decides on an unknown agent when it is asked for a
    // lease.
    applicant.credential = {req.APIKey, req.APISecret, req.AgentID,
                            req.AgentName.empty() ? "Dynamic-Agent" : req.AgentName};
    if (Error err = core::CheckCredential(applicant.credential)) return WriteError(w, 400, err.Message());
    applicant.admit = core::Applicant::Admit::kOnLease;
  }

  const core::Registration reg = lifecycle->Register(r.Ctx(), applicant);
  if (!reg.ok()) {
    const auto [status, opening] = FailureAnswer(reg.failed);
    return WriteError(w, status, opening + (reg.cause ? reg.cause.Message() : "no proxy granted"));
  }
  WriteOK(w, reg.existing ? "设备已注册，返回现有代理信息" : "注册成功，代理已就绪",
          RegisterResult(reg.agentID, mac.str(), reg.lease));
}

namespace {

// The common road of heartbeat and unregistration up to the registry call:
// the canonical MAC, or none when an error answer was written.
// A device nobody holds, or whose credential was not read back, may be
// touched by any valid agent, as registration would replace it.
bool OwnedBy(core::DeviceManager& dm, const core::MAC& mac, const std::string& agentID) {
  core::DevicePtr d = dm.GetDevice(mac);
  if (!d) return true;
  core::ActiveDevice snap = dm.Snapshot(d);
  return !snap.Credential || snap.Credential->AgentID == agentID;
}

void RefuseForeign(GatewayAPI& api, Writer& w, Request& r, const core::MAC& mac, const std::string& agentID) {
  api.logRefusal(r, "request refused: device registered to another agent",
                 {logging::Field::String("mac", mac.str()), logging::Field::String("agent", agentID)});
  WriteError(w, 403, "forbidden: device registered to another agent");
}

struct Caller {
  core::MAC mac;
  std::optional<std::string> agentID;  // none for the operator
};

// operatorMayAct: a request carrying the operator token needs no agent
// credential (unregistering auto-provisioned devices). checkOwner: refuse
// here a device of another agent; otherwise the caller checks it where it
// acts.
std::optional<Caller> CheckAgent(GatewayAPI& api, Writer& w, Request& r, std::string_view record,
                                 bool operatorMayAct, bool checkOwner) {
  auto [req, decodeErr] = DecodeAgentRequest(r.Body(), record);
  if (decodeErr) {
    WriteError(w, 400, "bad request: " + decodeErr.Message());
    return std::nullopt;
  }
  auto [mac, macErr] = api.resolveMAC(r, req.MAC, "");
  if (macErr) {
    api.logRefusal(r, kMACRefusal, {logging::Field::String("reason", macErr.Message())});
    WriteError(w, 400, "cannot determine device MAC: " + macErr.Message());
    return std::nullopt;
  }
  if (operatorMayAct && r.operatorToken) return Caller{mac, std::nullopt};
  auto [cred, authErr] = api.auth->Validate(req.APIKey, req.APISecret);
  if (authErr) {
    WriteError(w, 401, "unauthorized: " + authErr.Message());
    return std::nullopt;
  }
  if (checkOwner && !OwnedBy(*api.dm, mac, cred.AgentID)) {
    RefuseForeign(api, w, r, mac, cred.AgentID);
    return std::nullopt;
  }
  return Caller{mac, cred.AgentID};
}

}  // namespace

void GatewayAPI::HandleHeartbeat(Writer& w, Request& r) {
  auto caller = CheckAgent(*this, w, r, "HeartbeatRequest", false, true);
  if (!caller) return;
  if (Error err = dm->UpdateHeartbeat(caller->mac)) return WriteError(w, 404, "device not found: " + err.Message());
  WriteOK(w, "心跳成功", DeviceStatus(caller->mac.str(), "active"));
}

void GatewayAPI::HandleUnregister(Writer& w, Request& r) {
  auto caller = CheckAgent(*this, w, r, "UnregisterRequest", true, false);
  if (!caller) return;
  bool refused = false;
  Error err = caller->agentID ? lifecycle->UnregisterFor(r.Ctx(), caller->mac, *caller->agentID, refused)
                              : lifecycle->Unregister(r.Ctx(), caller->mac);
  if (refused) return RefuseForeign(*this, w, r, caller->mac, *caller->agentID);
  if (err) return WriteError(w, 404, "device not found: " + err.Message());
  WriteOK(w, "离线成功，网络恢复直连", DeviceStatus(caller->mac.str(), "disconnected"));
}

}  // namespace ferrolane::api
