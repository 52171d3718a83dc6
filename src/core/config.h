// The YAML configuration file and its loader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/types.h"

namespace ferrolane::core {

struct ServerConfig {
  std::string Listen;                        // "listen"
  std::vector<std::string> AllowedHosts;     // "allowed_hosts"
  std::vector<std::string> AllowedOrigins;   // "allowed_origins"
  std::string OperatorToken;                 // "operator_token"
};

struct NetworkConfig {
  std::string LANInterface;           // "lan_interface"
  std::string LANSubnet;              // "lan_subnet"
  std::string GatewayIP;              // "gateway_ip"
  std::string UpstreamInterface;      // "upstream_interface"
  std::int64_t RedsocksPortStart = 0;  // "redsocks_port_start"
  std::int64_t MarkIDStart = 0;        // "mark_id_start"
  std::int64_t MaxDevices = 0;         // "max_devices"
  // A proxied device's UDP (DNS aside) goes through its proxy; false
  // refuses it at once.
  bool ProxyUDP = true;                // "proxy_udp"
};

struct ControlCenterConfig {
  std::string APIURL;             // "api_url"
  std::string Timeout;            // "timeout"
  std::int64_t RetryCount = 0;    // "retry_count"
  std::string RetryInterval;      // "retry_interval"
};

struct HealthCheckConfig {
  std::string DeviceCheckInterval;  // "device_check_interval"
  std::string ProxyCheckInterval;   // "proxy_check_interval"
  std::string HeartbeatTimeout;     // "heartbeat_timeout"
};

struct StateConfig {
  std::string File;  // "file"
};

struct LogConfig {
  std::string Level;            // "level"
  std::string File;             // "file"
  std::int64_t MaxSizeMB = 0;   // "max_size_mb"
};

struct GatewayConfig {
  std::string GatewayName;                    // "gateway_name"
  std::vector<std::string> WhitelistDomains;  // "whitelist_domains"
  ServerConfig Server;                        // "server"
  NetworkConfig Network;                      // "network"
  ControlCenterConfig ControlCenter;          // "control_center"
  HealthCheckConfig HealthCheck;              // "health_check"
  StateConfig State;                          // "state"
  LogConfig Log;                              // "log"
  std::vector<AgentCredential> AllowedAgents;  // "allowed_agents"
  bool AutoProvision = false;                 // "auto_provision"
};

// Reads, parses and checks the file: "read config file: %w",
// "parse config file: %w", "config error: allowed_agents must not be empty".
// Keys the file sets that nothing reads are ignored; when ignored is given,
// each is described there with its line ("line 4: unknown key \"colour\" in
// network is ignored").
Result<GatewayConfig> LoadConfig(const std::string& path, std::vector<std::string>* ignored = nullptr);

// Decodes YAML text by the same reading rules (for tests and the loader).
Result<GatewayConfig> ParseConfig(const std::string& text, std::vector<std::string>* ignored = nullptr);

}  // namespace ferrolane::core
