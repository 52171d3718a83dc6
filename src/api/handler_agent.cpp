// The agents' endpoints: registration, heartbeat and unregistration.
#include <arpa/inet.h>

#include <cctype>
#include <optional>

#include "api/router.h"
#include "core/auth_manager.h"

namespace ferrolane::api {
namespace {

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
    if (Error err = DecodeStringField(v, key, *out)) return err;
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

// What a registration holds so far, given back in reverse order unless the
// device was entered.
class Undo {
 public:
  Undo(core::DeviceManager& dm, const Context& ctx, const core::AgentCredential& cred)
      : dm_(dm), ctx_(ctx), cred_(cred) {}
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    if (committed_) return;
    if (redirected_) dm_.Systm->ClearTraffic(ctx_, mac_);
    if (started_) dm_.Systm->StopRedSocks(ctx_, proxyID_);
    if (slot_) dm_.Pool->Release(*slot_);
    if (leased_) dm_.Central->ReleaseProxy(ctx_, cred_, proxyID_);
  }

  void Leased(const std::string& proxyID) {
    leased_ = true;
    proxyID_ = proxyID;
  }
  void TookSlot(std::int64_t slot) { slot_ = slot; }
  void Started() { started_ = true; }
  void Redirected(const std::string& mac) {
    redirected_ = true;
    mac_ = mac;
  }
  void Commit() { committed_ = true; }

 private:
  core::DeviceManager& dm_;
  const Context& ctx_;
  const core::AgentCredential& cred_;
  bool committed_ = false;
  bool leased_ = false;
  bool started_ = false;
  bool redirected_ = false;
  std::optional<std::int64_t> slot_;
  std::string proxyID_;
  std::string mac_;
};

}  // namespace

namespace {

std::optional<std::string> CanonicalMAC(std::string_view mac) {
  // Six two-digit hex octets, all separated by ':' or all by '-'.
  if (mac.size() != 17) return std::nullopt;
  const char sep = mac[2];
  if (sep != ':' && sep != '-') return std::nullopt;
  std::string out(mac);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i % 3 == 2) {
      if (out[i] != sep) return std::nullopt;
      out[i] = ':';
    } else if (!std::isxdigit(static_cast<unsigned char>(out[i]))) {
      return std::nullopt;
    } else {
      out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
    }
  }
  return out;
}

bool IsIPLiteral(const std::string& ip) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, ip.c_str(), &v4) == 1 || inet_pton(AF_INET6, ip.c_str(), &v6) == 1;
}

}  // namespace

Result<std::string> GatewayAPI::resolveMAC(Request& r, const std::string& mac, const std::string& ip) {
  // Checked before anything looks them up, runs a script or stores them.
  if (!mac.empty()) {
    if (auto canonical = CanonicalMAC(mac)) return {*canonical, {}};
    return {"", Error::New("invalid MAC address")};
  }
  if (!ip.empty() && !IsIPLiteral(ip)) return {"", Error::New("invalid IP address")};
  std::string addr = ip;
  if (addr.empty()) {
    auto [hostPort, err] = SplitHostPort(r.RemoteAddr());
    if (err) return {"", Error::Wrap("cannot parse client address: ", err)};
    addr = hostPort.first;
  }
  if (addr.empty()) return {"", Error::New("no MAC or IP available for ARP resolution")};
  auto [resolved, err] = dm->Systm->ResolveMAC(r.Ctx(), addr);
  if (err) return {"", Error::Wrap("ARP lookup failed for " + addr + ": ", err)};
  if (auto canonical = CanonicalMAC(resolved)) return {*canonical, {}};
  return {"", Error::New("ARP lookup failed for " + addr + ": invalid MAC address")};
}

void GatewayAPI::HandleRegister(Writer& w, Request& r) {
  auto [req, decodeErr] = DecodeRegister(r.Body());
  if (decodeErr) return WriteError(w, 400, "bad request");

  auto [rawMAC, macErr] = resolveMAC(r, req.MAC, req.IP);
  if (macErr) return WriteError(w, 400, "cannot determine device MAC: " + macErr.Message());
  const std::string mac = core::ToUpper(rawMAC);
  const Context& ctx = r.Ctx();

  auto [allowed, authErr] = dm->Auth->Validate(req.APIKey, req.APISecret);
  core::AgentCredential cred;
  bool dynamic = false;
  if (!authErr) {
    cred = allowed;
  } else if (req.AgentID.empty()) {
    return WriteError(w, 401, "unauthorized: " + authErr.Message());
  } else {
    // The control centre decides on an unknown agent when it is asked for a
    // lease below.
    cred = {req.APIKey, req.APISecret, req.AgentID, req.AgentName.empty() ? "Dynamic-Agent" : req.AgentName};
    if (Error err = core::CheckCredential(cred)) return WriteError(w, 400, err.Message());
    dynamic = true;
  }

  // Overlapping registrations for one agent or one MAC take turns, so that
  // no two of them both keep a lease, a slot and an instance.
  KeyedLocks::Guard agentLock;
  if (!cred.AgentID.empty()) agentLock = dm->AgentLocks.Lock(cred.AgentID);
  KeyedLocks::Guard macLock = dm->MACLocks.Lock(mac);

  // One device per agent.
  if (core::DevicePtr previous = dm->GetDeviceByAgentID(cred.AgentID)) {
    if (previous->MAC != mac) dm->UnregisterDevice(ctx, previous->MAC);
  }

  if (core::DevicePtr existing = dm->GetDevice(mac)) {
    core::ActiveDevice snap = dm->Snapshot(existing);
    // A record read back without its credential belongs to nobody and is
    // replaced like a stale registration.
    if (snap.Credential && snap.Credential->AgentID != cred.AgentID) {
      return WriteError(w, 409,
                        "conflict: device already registered to another agent (" + snap.Credential->AgentID + ")");
    }
    if (snap.Credential && snap.ProxyConfig && dm->Systm->CheckRedSocksAlive(ctx, snap.ProxyConfig->ProxyID).ok()) {
      return WriteOK(w, "设备已注册，返回现有代理信息",
                     RegisterResult(snap.Credential->AgentID, mac, *snap.ProxyConfig));
    }
    dm->UnregisterDevice(ctx, mac);
  }

  auto [lease, leaseErr] = dm->Central->AcquireProxy(ctx, cred, mac, req.Province, req.City);
  if (!leaseErr && !lease) leaseErr = Error::New("no proxy granted");
  if (leaseErr) return WriteError(w, 503, "failed to acquire proxy: " + leaseErr.Message());
  Undo undo(*dm, ctx, cred);
  undo.Leased(lease->ProxyID);

  if (dynamic) (void)dm->Auth->AddDynamicCredential(cred.APIKey, cred.APISecret, cred.AgentID, cred.AgentName);

  core::SlotAllocation slot{0, 12301, 1};  // the fixed slot of a registry without a pool
  if (dm->Pool != nullptr) {
    auto [alloc, poolErr] = dm->Pool->Allocate();
    if (poolErr) return WriteError(w, 503, "resource pool exhausted: " + poolErr.Message());
    slot = alloc;
    undo.TookSlot(slot.Slot);
  }

  if (Error err = dm->Systm->StartRedSocks(ctx, *lease, slot.RedsocksPort)) {
    return WriteError(w, 500, "failed to start redsocks: " + err.Message());
  }
  undo.Started();

  if (Error err = dm->Systm->RedirectTraffic(ctx, mac, slot.RedsocksPort)) {
    return WriteError(w, 500, "failed to redirect traffic: " + err.Message());
  }
  undo.Redirected(mac);

  if (Error err = dm->AddDevice(mac, std::make_shared<core::AgentCredential>(cred), lease, slot)) {
    return WriteError(w, 500, "device registry failed: " + err.Message());
  }
  undo.Commit();
  WriteOK(w, "注册成功，代理已就绪", RegisterResult(cred.AgentID, mac, *lease));
}

namespace {

// The common road of heartbeat and unregistration up to the registry call:
// the canonical MAC, or none when an error answer was written.
// A device nobody holds, or whose credential was not read back, may be
// touched by any valid agent, as registration would replace it.
bool OwnedBy(core::DeviceManager& dm, const std::string& mac, const std::string& agentID) {
  core::DevicePtr d = dm.GetDevice(mac);
  if (!d) return true;
  core::ActiveDevice snap = dm.Snapshot(d);
  return !snap.Credential || snap.Credential->AgentID == agentID;
}

// operatorMayAct: a request carrying the operator token needs no agent
// credential (unregistering auto-provisioned devices).
std::optional<std::string> CheckAgent(GatewayAPI& api, Writer& w, Request& r, std::string_view record,
                                      bool operatorMayAct) {
  auto [req, decodeErr] = DecodeAgentRequest(r.Body(), record);
  if (decodeErr) {
    WriteError(w, 400, "bad request: " + decodeErr.Message());
    return std::nullopt;
  }
  auto [mac, macErr] = api.resolveMAC(r, req.MAC, "");
  if (macErr) {
    WriteError(w, 400, "cannot determine device MAC: " + macErr.Message());
    return std::nullopt;
  }
  if (operatorMayAct && r.operatorToken) return mac;
  auto [cred, authErr] = api.dm->Auth->Validate(req.APIKey, req.APISecret);
  if (authErr) {
    WriteError(w, 401, "unauthorized: " + authErr.Message());
    return std::nullopt;
  }
  if (!OwnedBy(*api.dm, mac, cred.AgentID)) {
    WriteError(w, 403, "forbidden: device registered to another agent");
    return std::nullopt;
  }
  return mac;
}

}  // namespace

void GatewayAPI::HandleHeartbeat(Writer& w, Request& r) {
  auto mac = CheckAgent(*this, w, r, "HeartbeatRequest", false);
  if (!mac) return;
  if (Error err = dm->UpdateHeartbeat(*mac)) return WriteError(w, 404, "device not found: " + err.Message());
  WriteOK(w, "心跳成功", DeviceStatus(*mac, "active"));
}

void GatewayAPI::HandleUnregister(Writer& w, Request& r) {
  auto mac = CheckAgent(*this, w, r, "UnregisterRequest", true);
  if (!mac) return;
  if (Error err = dm->UnregisterDevice(r.Ctx(), *mac)) {
    return WriteError(w, 404, "device not found: " + err.Message());
  }
  WriteOK(w, "离线成功，网络恢复直连", DeviceStatus(*mac, "disconnected"));
}

}  // namespace ferrolane::api
