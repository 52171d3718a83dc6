// A registry wired to the dry-run router, a gMock control centre, a real
// slot pool and a real state file in a scratch directory; every router
// action (its script line) and control-centre release is recorded in order
// as one line of text.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/device.h"
#include "core/lifecycle/lifecycle.h"
#include "pkg/console/console.h"
#include "fakes/mocks.h"
#include "infra/system/dry_run.h"
#include "support/files.h"

namespace ferrolane::testing {

using ::testing::_;
using ::testing::NiceMock;

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    dm->SetStateManager(sm.get());
    auto rec = [this](std::string s) {
      std::lock_guard lock(callsMu);
      calls.push_back(std::move(s));
    };
    // The firewall is up, as the daemon's start leaves it.
    systm.SetFirewallUp(true);
    systm.OnLine(rec);
    systm.SetHook([this](const Context& ctx, const system::RouterAction& a) -> std::optional<system::RouterStep> {
      if (a.script == "start-redsocks.sh" && failStart.count(a.args.at(0))) return system::RouterStep::Fail("boom");
      if (a.script == "update-device-proxy.sh" && failUpdate) return system::RouterStep::Fail("update broke");
      if (routerHook) return routerHook(ctx, a);
      return std::nullopt;
    });
    ON_CALL(central, ReleaseProxy(_, _, _))
        .WillByDefault([rec](const Context&, const core::AgentCredential& c, const std::string& id) {
          rec("release " + id + " as " + c.APIKey);
          return Error();
        });
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(callsMu);
    return calls;
  }
  // The first n lines, in order, and the rest: a suspension's own lines run
  // side by side, in any order.
  std::pair<std::vector<std::string>, std::vector<std::string>> CallsSplitAt(std::size_t n) {
    std::vector<std::string> all = Calls();
    n = std::min(n, all.size());
    return {{all.begin(), all.begin() + n}, {all.begin() + n, all.end()}};
  }
  void ClearCalls() {
    std::lock_guard lock(callsMu);
    calls.clear();
  }

  static std::shared_ptr<core::ProxyConfig> Lease(const std::string& id, std::int64_t expireAt = 0) {
    return std::make_shared<core::ProxyConfig>(
        core::ProxyConfig{id, "socks5", "10.0.0.1", 1080, "u", "p", expireAt, "", std::nullopt});
  }
  static std::shared_ptr<core::AgentCredential> Cred(const std::string& key) {
    return std::make_shared<core::AgentCredential>(core::AgentCredential{key, "sec", "agent-" + key, ""});
  }
  core::DevicePtr Add(const std::string& mac, std::shared_ptr<core::ProxyConfig> lease,
                      const std::string& key = "static-key") {
    auto [slot, err] = pool.Allocate();
    EXPECT_TRUE(err.ok());
    dm->AddDevice(core::MAC(mac), Cred(key), std::move(lease), slot);
    return dm->GetDevice(core::MAC(mac));
  }
  // The temporary file once every scheduled write has landed.
  std::string FlushedFile() {
    dm->WaitFlushed();
    return ReadFile(sm->TmpPath());
  }

  NiceMock<MockCentralClient> central;
  system::DryRunRouter systm;
  core::AuthManager auth{{{"static-key", "sec", "agent-static", "S"}}};
  core::ResourcePool pool{12301, 1, 50};
  TempDir dir;
  std::unique_ptr<core::StateManager> sm = core::NewStateManager(dir.path + "/state.json");
  // After sm: destroyed first, draining its writes.
  std::unique_ptr<core::DeviceManager> dm = core::NewDeviceManager(NewRealClock());
  std::mutex printedMu;
  std::string printed;
  core::Lifecycle life{*dm, &auth, &pool, systm, central, NewRealClock(), Printer()};

  // The progress lines printed since the last call, each ended by a line feed.
  std::string TakePrinted() {
    std::lock_guard lock(printedMu);
    return std::exchange(printed, "");
  }
  console::Printer Printer() {
    return [this](std::string_view line) {
      std::lock_guard lock(printedMu);
      printed.append(line).push_back('\n');
    };
  }

  std::set<std::string> failStart;  // proxy IDs whose start fails with "boom"
  bool failUpdate = false;          // updates fail with "update broke"
  system::DryRunRouter::Hook routerHook;  // for the rest; set before the router is used
  std::mutex callsMu;
  std::vector<std::string> calls;
};

}  // namespace ferrolane::testing
