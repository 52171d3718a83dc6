#include "core/types.h"

#include <cctype>

#include "pkg/jsonx/member.h"

namespace ferrolane::core {
namespace {

using jsonx::NeedObject;
using jsonx::PresentMember;
using jsonx::ReadMember;

// Reads string members in the order given; the first failure wins.
Error ReadStrings(const json& j, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  for (const auto& [key, field] : fields) {
    if (Error e = ReadMember(j, key, *field)) return e;
  }
  return {};
}

}  // namespace

ordered_json ToJSON(const AgentCredential& c) {
  ordered_json j = ordered_json::object();
  j["api_key"] = c.APIKey;
  j["api_secret"] = c.APISecret;
  j["agent_id"] = c.AgentID;
  j["agent_name"] = c.AgentName;
  if (c.SelfKeyed) j["self_keyed"] = true;
  return j;
}

ordered_json ToJSON(const ProxyLocation& l) {
  ordered_json j = ordered_json::object();
  j["province"] = l.Province;
  j["city"] = l.City;
  if (!l.District.empty()) j["district"] = l.District;
  return j;
}

ordered_json ToJSON(const ProxyConfig& p) {
  ordered_json j = ordered_json::object();
  j["proxy_id"] = p.ProxyID;
  j["protocol"] = p.Protocol;
  j["server_ip"] = p.ServerIP;
  j["port"] = p.Port;
  j["user"] = p.User;
  j["pass"] = p.Pass;
  j["expire_at"] = p.ExpireAt;
  if (!p.PublicIP.empty()) j["public_ip"] = p.PublicIP;
  if (p.Location) j["location"] = ToJSON(*p.Location);
  return j;
}

ordered_json ToJSON(const ActiveDevice& d) {
  ordered_json j = ordered_json::object();
  j["MAC"] = d.MAC.str();
  j["Credential"] = d.Credential ? ToJSON(*d.Credential) : ordered_json(nullptr);
  j["ProxyConfig"] = d.ProxyConfig ? ToJSON(*d.ProxyConfig) : ordered_json(nullptr);
  j["LastSeenAt"] = d.LastSeenAt;
  j["Renewing"] = d.Renewing;
  j["slot"] = d.Slot;
  j["mark_id"] = d.MarkID;
  j["redsocks_port"] = d.RedsocksPort;
  return j;
}

ordered_json ToJSON(const DHCPLease& l) {
  ordered_json j = ordered_json::object();
  j["timestamp"] = l.Timestamp;
  j["mac"] = l.MAC;
  j["ip"] = l.IP;
  j["hostname"] = l.Hostname;
  return j;
}

ordered_json ToJSON(const WiFiClient& w) {
  ordered_json j = ordered_json::object();
  j["mac"] = w.MAC;
  j["signal_db"] = w.SignalDB;
  j["noise_db"] = w.NoiseDB;
  return j;
}

ordered_json ToJSON(const RouterConnectedDevice& r) {
  ordered_json j = ordered_json::object();
  j["ip"] = r.IP;
  j["mac"] = r.MAC;
  j["interface"] = r.Interface;
  j["state"] = r.State;
  return j;
}

ordered_json ToJSON(const TCPConnectionStats& s) {
  ordered_json j = ordered_json::object();
  j["total"] = s.Total;
  j["established"] = s.Established;
  j["syn_sent"] = s.SynSent;
  j["close_wait"] = s.CloseWait;
  j["fin_wait1"] = s.FinWait1;
  j["last_ack"] = s.LastAck;
  j["time_wait"] = s.TimeWait;
  j["other"] = s.Other;
  j["stale"] = s.Stale;
  if (!s.States.empty()) {
    ordered_json states = ordered_json::object();
    for (const auto& [k, v] : s.States) states[k] = v;  // std::map: ascending keys
    j["states"] = states;
  }
  return j;
}

ordered_json ToJSON(const InstanceTraffic& t) {
  ordered_json j = ordered_json::object();
  j["bytes_in"] = t.BytesIn;
  j["bytes_out"] = t.BytesOut;
  j["connections"] = t.Connections;
  j["udp_associations"] = t.UDPAssociations;
  return j;
}

Error FromJSON(const json& j, AgentCredential& out) {
  if (Error e = NeedObject(j, "AgentCredential")) return e;
  if (Error e = ReadStrings(j, {{"api_key", &out.APIKey},
                                {"api_secret", &out.APISecret},
                                {"agent_id", &out.AgentID},
                                {"agent_name", &out.AgentName}})) {
    return e;
  }
  return ReadMember(j, "self_keyed", out.SelfKeyed);
}

Error FromJSON(const json& j, ProxyLocation& out) {
  if (Error e = NeedObject(j, "ProxyLocation")) return e;
  return ReadStrings(j, {{"province", &out.Province}, {"city", &out.City}, {"district", &out.District}});
}

Error FromJSON(const json& j, ProxyConfig& out) {
  if (Error e = NeedObject(j, "ProxyConfig")) return e;
  if (Error e = ReadStrings(j, {{"proxy_id", &out.ProxyID},
                                {"protocol", &out.Protocol},
                                {"server_ip", &out.ServerIP},
                                {"user", &out.User},
                                {"pass", &out.Pass},
                                {"public_ip", &out.PublicIP}})) {
    return e;
  }
  if (Error e = ReadMember(j, "port", out.Port)) return e;
  if (Error e = ReadMember(j, "expire_at", out.ExpireAt)) return e;
  if (const json* loc = PresentMember(j, "location")) {
    // Decoded into a local and copied over only on success; without a location the optional stays
    // as it was.
    ProxyLocation l;
    if (Error e = FromJSON(*loc, l)) return e;
    out.Location = l;
  }
  return {};
}

Error FromJSON(const json& j, ActiveDevice& out) {
  if (Error e = NeedObject(j, "ActiveDevice")) return e;
  std::string mac;
  if (Error e = ReadMember(j, "MAC", mac)) return e;
  out.MAC = MAC(mac);
  if (const json* c = PresentMember(j, "Credential")) {
    auto cred = std::make_shared<AgentCredential>();
    if (Error e = FromJSON(*c, *cred)) return e;
    out.Credential = cred;
  }
  if (const json* p = PresentMember(j, "ProxyConfig")) {
    auto lease = std::make_shared<ProxyConfig>();
    if (Error e = FromJSON(*p, *lease)) return e;
    out.ProxyConfig = lease;
  }
  if (Error e = ReadMember(j, "LastSeenAt", out.LastSeenAt)) return e;
  if (Error e = ReadMember(j, "Renewing", out.Renewing)) return e;
  if (Error e = ReadMember(j, "slot", out.Slot)) return e;
  if (Error e = ReadMember(j, "mark_id", out.MarkID)) return e;
  if (Error e = ReadMember(j, "redsocks_port", out.RedsocksPort)) return e;
  return {};
}

// The empty test comes first because id[0] is read right after it. The spelled-out ranges do not
// depend on the locale, as std::isalnum would. For example, "px-1.a" passes, ".." and "-x" fail on
// their first character, and "a/b" fails at the slash.
bool IsProxyID(std::string_view id) {
  if (id.empty() || id.size() > 128 || id[0] == '.' || id[0] == '-') return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The cast to unsigned char matters: std::toupper is undefined for negative values other than EOF.
// "aa-bb-cc-00-11-2f" becomes "AA:BB:CC:00:11:2F"; text that is no address is rewritten by the
// same rule and kept.
MAC::MAC(std::string_view text) : text_(text) {
  for (char& c : text_) c = c == '-' ? ':' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Seventeen characters are six pairs plus five separators, and testing the size first makes
// text[2] valid. Indexes 2, 5, 8, 11 and 14 leave remainder 2 when divided by 3 and must repeat
// the separator seen at index 2; the others must be hex digits. So "aa:bb-cc:00:11:22" fails at
// index 5.
std::optional<MAC> MAC::Parse(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  const char sep = text[2];
  if (sep != ':' && sep != '-') return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool ok = i % 3 == 2 ? text[i] == sep : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
    if (!ok) return std::nullopt;
  }
  return MAC(text);
}

std::string ToUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Splits each byte into its high and low four bits, so small values keep their leading zero:
// {0x0a, 0xff} becomes "0A:FF". An all-zero address gives just zeros and colons, the pattern
// HostInterface::HasHardwareAddress tests for.
std::string FormatHardwareAddress(const std::vector<unsigned char>& addr) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : addr) {
    if (!out.empty()) out += ':';
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

}  // namespace ferrolane::core
