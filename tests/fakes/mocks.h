// The gMock stand-in for the control centre, shared by the unit tests. The
// router's stand-in is the dry-run router (infra/system/dry_run.h).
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

}  // namespace ferrolane::testing
