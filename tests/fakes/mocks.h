// gMock stand-ins for the two outside worlds, shared by the unit tests.
#pragma once

#include <gmock/gmock.h>

#include "core/types.h"

namespace ferrolane::testing {

using core::AgentCredential;
using core::ProxyConfig;

class MockCentralClient : public core::CentralClient {
 public:
  MOCK_METHOD(Result<std::shared_ptr<ProxyConfig>>, AcquireProxy,
              (const Context&, const AgentCredential&, const std::string&, const std::string&,
               const std::string&),
              (override));
  MOCK_METHOD(Result<std::int64_t>, RenewProxy,
              (const Context&, const AgentCredential&, const std::string&, const std::string&), (override));
  MOCK_METHOD(Error, ReleaseProxy, (const Context&, const AgentCredential&, const std::string&), (override));
  MOCK_METHOD(Result<std::shared_ptr<ProxyConfig>>, ReportFault,
              (const Context&, const AgentCredential&, const std::string&, const std::string&,
               const std::string&),
              (override));
  MOCK_METHOD(Error, AgentHeartbeat, (const Context&, const AgentCredential&, const jsonx::ordered_json&),
              (override));
};

class MockSystemController : public core::SystemController {
 public:
  // Without an expectation an instance keeps no figures, as redsocks.
  MockSystemController() {
    ON_CALL(*this, GetInstanceTraffic).WillByDefault([this](const Context& ctx, const std::string& id) {
      return SystemController::GetInstanceTraffic(ctx, id);
    });
  }
  MOCK_METHOD(Error, StartRedSocks, (const Context&, const ProxyConfig&, std::int64_t), (override));
  MOCK_METHOD(Error, StopRedSocks, (const Context&, const std::string&), (override));
  MOCK_METHOD(Error, UpdateRedSocks, (const Context&, const std::string&, const ProxyConfig&, std::int64_t),
              (override));
  MOCK_METHOD(Error, CheckRedSocksAlive, (const Context&, const std::string&), (override));
  MOCK_METHOD(Error, RedirectTraffic, (const Context&, const std::string&, std::int64_t), (override));
  MOCK_METHOD(Error, ClearTraffic, (const Context&, const std::string&), (override));
  MOCK_METHOD(Error, FlushConntrack, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<bool>, IsDeviceActive, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<std::string>, ResolveMAC, (const Context&, const std::string&), (override));
  MOCK_METHOD(Error, TestProxyAuth, (const Context&, const ProxyConfig&), (override));
  MOCK_METHOD(Error, TestTCPConnection, (const Context&, const std::string&, std::int64_t), (override));
  MOCK_METHOD(Result<bool>, CheckInterfaceUp, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<std::int64_t>, CountStaleConnections, (const Context&, const std::string&, std::int64_t),
              (override));
  MOCK_METHOD(Result<core::TCPConnectionStats>, GetTCPConnectionStats,
              (const Context&, const std::string&, std::int64_t), (override));
  MOCK_METHOD(Result<core::InstanceTraffic>, GetInstanceTraffic, (const Context&, const std::string&),
              (override));
  MOCK_METHOD(Result<std::vector<core::RouterConnectedDevice>>, GetRouterConnectedDevices, (const Context&),
              (override));
  MOCK_METHOD(Result<std::vector<core::DHCPLease>>, GetDHCPLeases, (const Context&), (override));
  MOCK_METHOD(Result<std::vector<core::WiFiClient>>, GetWiFiClients, (const Context&), (override));
  MOCK_METHOD(Error, InitFirewall, (const Context&), (override));
  MOCK_METHOD(Error, CleanFirewall, (const Context&), (override));
  MOCK_METHOD(Error, SetupDomainWhitelist, (const Context&, const std::vector<std::string>&), (override));
  MOCK_METHOD(Error, RefreshDomainWhitelist, (const Context&, const std::vector<std::string>&), (override));
  MOCK_METHOD(std::string, HostName, (), (override));
  MOCK_METHOD(std::vector<core::HostInterface>, HostInterfaces, (), (override));
  MOCK_METHOD(core::HostFigureTexts, HostFigures, (), (override));
};

}  // namespace ferrolane::testing
