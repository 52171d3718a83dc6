// The records that travel between the registry, the supervision loop, the
// local API and the two outside worlds (control centre and router), and the
// two contracts through which the domain logic reaches those worlds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/jsonx/jsonx.h"

namespace ferrolane::core {

using jsonx::json;
using jsonx::ordered_json;

// One allowed agent; the same keys in YAML and JSON.
struct AgentCredential {
  std::string APIKey;     // "api_key"
  std::string APISecret;  // "api_secret"
  std::string AgentID;    // "agent_id"
  std::string AgentName;  // "agent_name"
  // Made up by the gateway for a client it provisioned itself: the control
  // centre knows no secret for such a key and checks requests signed with
  // the key itself, while APISecret is the gateway's own random one, so that
  // no LAN host can work out what heartbeat and unregister ask for.
  // "self_keyed" in the state file, left out when false.
  bool SelfKeyed = false;
  bool operator==(const AgentCredential&) const = default;
};

// The text that signs the credential's requests to the control centre.
inline const std::string& SigningSecret(const AgentCredential& c) { return c.SelfKeyed ? c.APIKey : c.APISecret; }

struct ProxyLocation {
  std::string Province;  // "province"
  std::string City;      // "city"
  std::string District;  // "district", left out when empty
  bool operator==(const ProxyLocation&) const = default;
};

// One upstream SOCKS5 proxy lease.
struct ProxyConfig {
  std::string ProxyID;   // "proxy_id"
  std::string Protocol;  // "protocol"
  std::string ServerIP;  // "server_ip"
  std::int64_t Port = 0;  // "port"
  std::string User;      // "user"
  std::string Pass;      // "pass"
  std::int64_t ExpireAt = 0;  // "expire_at"
  std::string PublicIP;  // "public_ip", left out when empty
  std::optional<ProxyLocation> Location;  // "location", left out when absent
  bool operator==(const ProxyConfig&) const = default;
};

// A proxy ID the router takes: it names the instance's files in the run
// directory, so 1 to 128 of A-Z a-z 0-9 . _ - and no leading "." or "-". The
// router scripts' is_proxy_id accepts the same set.
bool IsProxyID(std::string_view id);

// A device's MAC address in the one form the gateway keys, stores and sends
// it: upper-case hex, octets separated by ':'. Made once where an address
// comes in (a request, the router's tables, the state file); past that point
// it is never rewritten.
class MAC {
 public:
  MAC() = default;
  // Upper-cases the text and writes '-' separators as ':'; checks nothing
  // (Parse does).
  explicit MAC(std::string_view text);
  // Six two-digit hex octets, all separated by ':' or all by '-'; none for
  // anything else.
  static std::optional<MAC> Parse(std::string_view text);

  const std::string& str() const { return text_; }
  friend auto operator<=>(const MAC&, const MAC&) = default;

 private:
  std::string text_;
};

// One LAN device bound to a credential, a lease and a slot. The registry owns
// the records and hands out the live ones; LastSeenAt, Renewing, the
// ProxyConfig reference and the lease's ExpireAt change only under the
// registry's write lock.
struct ActiveDevice {
  core::MAC MAC;
  std::shared_ptr<AgentCredential> Credential;  // may be absent in a read-back file
  std::shared_ptr<core::ProxyConfig> ProxyConfig;  // absent while the device has no lease
  std::int64_t LastSeenAt = 0;
  bool Renewing = false;
  std::int64_t Slot = 0;
  std::int64_t MarkID = 0;
  std::int64_t RedsocksPort = 0;
};

struct SlotAllocation {
  std::int64_t Slot = 0;
  std::int64_t RedsocksPort = 0;
  std::int64_t MarkID = 0;
};

struct DHCPLease {
  std::int64_t Timestamp = 0;  // "timestamp"
  std::string MAC;             // "mac"
  std::string IP;              // "ip"
  std::string Hostname;        // "hostname"
  bool operator==(const DHCPLease&) const = default;
};

struct WiFiClient {
  std::string MAC;             // "mac"
  std::int64_t SignalDB = 0;   // "signal_db"
  std::int64_t NoiseDB = 0;    // "noise_db"
  bool operator==(const WiFiClient&) const = default;
};

struct RouterConnectedDevice {
  std::string IP;         // "ip"
  std::string MAC;        // "mac"
  std::string Interface;  // "interface"
  std::string State;      // "state"
  bool operator==(const RouterConnectedDevice&) const = default;
};

struct TCPConnectionStats {
  std::int64_t Total = 0;        // "total"
  std::int64_t Established = 0;  // "established"
  std::int64_t SynSent = 0;      // "syn_sent"
  std::int64_t CloseWait = 0;    // "close_wait"
  std::int64_t FinWait1 = 0;     // "fin_wait1"
  std::int64_t LastAck = 0;      // "last_ack"
  std::int64_t TimeWait = 0;     // "time_wait"
  std::int64_t Other = 0;        // "other"
  std::int64_t Stale = 0;        // "stale"
  std::map<std::string, std::int64_t> States;  // "states", left out when empty
  bool operator==(const TCPConnectionStats&) const = default;
};

// What a device's relay instance has carried since it started: bytes each
// way, and what it holds open now.
struct InstanceTraffic {
  std::uint64_t BytesOut = 0;         // "bytes_out": from the device
  std::uint64_t BytesIn = 0;          // "bytes_in": to the device
  std::uint64_t Connections = 0;      // "connections": open TCP connections
  std::uint64_t UDPAssociations = 0;  // "udp_associations": open UDP associations
  bool operator==(const InstanceTraffic&) const = default;
};

// Grouping key of the proxy sweep: devices behind the same upstream proxy.
struct proxyEndpoint {
  std::string serverIP;
  std::int64_t port = 0;
  bool operator==(const proxyEndpoint&) const = default;
};

struct proxyEndpointHash {
  std::size_t operator()(const proxyEndpoint& e) const {
    return std::hash<std::string>()(e.serverIP) ^ (std::hash<std::int64_t>()(e.port) << 1);
  }
};

// JSON forms, members in declaration order under their keys.
ordered_json ToJSON(const AgentCredential& c);
ordered_json ToJSON(const ProxyLocation& l);
ordered_json ToJSON(const ProxyConfig& p);
ordered_json ToJSON(const ActiveDevice& d);  // the state file's device object
ordered_json ToJSON(const DHCPLease& l);
ordered_json ToJSON(const WiFiClient& w);
ordered_json ToJSON(const RouterConnectedDevice& r);
ordered_json ToJSON(const TCPConnectionStats& s);
ordered_json ToJSON(const InstanceTraffic& t);

// Reading: member names match without regard to letter case; unknown
// members are ignored; missing ones leave the field empty; a member of the
// wrong JSON type fails the whole decoding.
Error FromJSON(const json& j, AgentCredential& out);
Error FromJSON(const json& j, ProxyLocation& out);
Error FromJSON(const json& j, ProxyConfig& out);
Error FromJSON(const json& j, ActiveDevice& out);

// The control centre (implemented by centralapi::CentralAPI).
class CentralClient {
 public:
  virtual ~CentralClient() = default;
  // A new lease, or none (nullptr) when the centre had no proxy to give.
  virtual Result<std::shared_ptr<ProxyConfig>> AcquireProxy(const Context& ctx, const AgentCredential& cred,
                                                            const std::string& sessionID,
                                                            const std::string& province,
                                                            const std::string& city) = 0;
  // The new expiry time.
  virtual Result<std::int64_t> RenewProxy(const Context& ctx, const AgentCredential& cred,
                                          const std::string& proxyID, const std::string& sessionID) = 0;
  virtual Error ReleaseProxy(const Context& ctx, const AgentCredential& cred, const std::string& proxyID) = 0;
  // A replacement lease, or none.
  virtual Result<std::shared_ptr<ProxyConfig>> ReportFault(const Context& ctx, const AgentCredential& cred,
                                                           const std::string& proxyID,
                                                           const std::string& errorType,
                                                           const std::string& errorMessage) = 0;
  virtual Error AgentHeartbeat(const Context& ctx, const AgentCredential& cred, const ordered_json& payload) = 0;
};

// One network interface of the host, as the system lists it.
struct HostInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::string mac;  // FormatHardwareAddress of its hardware address

  // False for an interface without one: none at all (tun), or all zeros
  // (the loopback, sit and ip6tnl tunnels).
  bool HasHardwareAddress() const { return mac.find_first_not_of("0:") != std::string::npos; }
};

// The texts the kernel gives for /proc/self/status, /proc/loadavg and
// /proc/meminfo; each empty when it cannot be read.
struct HostFigureTexts {
  std::string processStatus;
  std::string loadAvg;
  std::string memInfo;
};

// Hardware address bytes as upper-case hex pairs joined by ":"; empty when
// there are none.
std::string FormatHardwareAddress(const std::vector<unsigned char>& addr);

// The router (implemented by system::OpenWrtController over the scripts).
class SystemController {
 public:
  virtual ~SystemController() = default;
  virtual Error StartRedSocks(const Context& ctx, const ProxyConfig& proxy, std::int64_t localPort) = 0;
  virtual Error StopRedSocks(const Context& ctx, const std::string& proxyID) = 0;
  virtual Error UpdateRedSocks(const Context& ctx, const std::string& oldProxyID, const ProxyConfig& newProxy,
                               std::int64_t localPort) = 0;
  virtual Error CheckRedSocksAlive(const Context& ctx, const std::string& proxyID) = 0;
  virtual Error RedirectTraffic(const Context& ctx, const std::string& mac, std::int64_t localPort) = 0;
  virtual Error ClearTraffic(const Context& ctx, const std::string& mac) = 0;
  virtual Error FlushConntrack(const Context& ctx, const std::string& scope) = 0;
  virtual Result<bool> IsDeviceActive(const Context& ctx, const std::string& mac) = 0;
  virtual Result<std::string> ResolveMAC(const Context& ctx, const std::string& ip) = 0;
  virtual Error TestProxyAuth(const Context& ctx, const ProxyConfig& proxy) = 0;
  virtual Error TestTCPConnection(const Context& ctx, const std::string& host, std::int64_t port) = 0;
  virtual Result<bool> CheckInterfaceUp(const Context& ctx, const std::string& iface) = 0;
  virtual Result<std::int64_t> CountStaleConnections(const Context& ctx, const std::string& serverIP,
                                                     std::int64_t port) = 0;
  virtual Result<TCPConnectionStats> GetTCPConnectionStats(const Context& ctx, const std::string& serverIP,
                                                          std::int64_t port) = 0;
  virtual Result<std::vector<RouterConnectedDevice>> GetRouterConnectedDevices(const Context& ctx) = 0;
  virtual Result<std::vector<DHCPLease>> GetDHCPLeases(const Context& ctx) = 0;
  virtual Result<std::vector<WiFiClient>> GetWiFiClients(const Context& ctx) = 0;
  virtual Error InitFirewall(const Context& ctx) = 0;
  virtual Error CleanFirewall(const Context& ctx) = 0;
  virtual Error SetupDomainWhitelist(const Context& ctx, const std::vector<std::string>& domains) = 0;
  virtual Error RefreshDomainWhitelist(const Context& ctx, const std::vector<std::string>& domains) = 0;
  // The figures of the device's instance, asked of it now; an error when it
  // keeps none (redsocks) or does not answer.
  virtual Result<InstanceTraffic> GetInstanceTraffic(const Context&, const std::string& proxyID) {
    return {{}, Error::New("no traffic figures for " + proxyID)};
  }

  // --- The host the daemon runs on. ---
  // Its name; empty when it cannot be read.
  virtual std::string HostName() = 0;
  // Its interfaces in the order the system lists them, whatever their
  // state; none when they cannot be listed.
  virtual std::vector<HostInterface> HostInterfaces() = 0;
  virtual HostFigureTexts HostFigures() = 0;
};

// Upper-cases ASCII letters.
std::string ToUpper(std::string s);

}  // namespace ferrolane::core
