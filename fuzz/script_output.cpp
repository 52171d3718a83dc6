// What the router's scripts print, read by the controller: the first input
// byte picks the script, the rest is its output. Every answer is either a
// value or an error, and whatever was read can be sent out as JSON.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "infra/system/parsers.h"
#include "infra/system/runner.h"
#include "infra/system/sysctrl.h"
#include "pkg/jsonx/jsonx.h"
#include "pkg/text/quote.h"

namespace fs = ferrolane::system;
namespace fc = ferrolane::core;
using ferrolane::Context;
using ferrolane::Error;
using ferrolane::Result;

namespace {

class CannedRunner : public fs::CommandRunner {
 public:
  std::string output;
  Result<std::string> RunScript(const Context&, const std::string&, const std::vector<std::string>&) override {
    return {output, {}};
  }
};

// A list reader skips what it cannot read; it never fails.
template <typename T>
void Emit(const Result<std::vector<T>>& rows, const char* what) {
  FUZZ_CHECK(!rows.err, what);
  for (const auto& r : rows.value) ferrolane::jsonx::Marshal(fc::ToJSON(r));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto runner = std::make_shared<CannedRunner>();
  runner->output.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string& out = runner->output;
  fs::OpenWrtController c(runner);
  Context ctx = Context::Background();

  switch (data[0] % 8) {
    case 0: Emit(c.GetRouterConnectedDevices(ctx), "the neighbour table reader failed"); break;
    case 1: Emit(c.GetDHCPLeases(ctx), "the lease reader failed"); break;
    case 2: Emit(c.GetWiFiClients(ctx), "the station reader failed"); break;
    case 3: {
      auto [stats, err] = c.GetTCPConnectionStats(ctx, "10.0.0.1", 1080);
      if (!err) ferrolane::jsonx::Marshal(fc::ToJSON(stats));
      break;
    }
    case 4: {
      auto [n, err] = c.CountStaleConnections(ctx, "10.0.0.1", 1080);
      auto parsed = fs::ParseInt64(fs::TrimSpace(out));
      FUZZ_CHECK(parsed.has_value() == !err && (!parsed || *parsed == n), "the count disagrees with its text");
      break;
    }
    case 5: {
      auto [up, err] = c.CheckInterfaceUp(ctx, "wan");
      std::string_view t = fs::TrimSpace(out);
      FUZZ_CHECK(err ? (t != "UP" && t != "DOWN") : up == (t == "UP"), "the interface answer misread");
      break;
    }
    case 6: {
      auto [mac, err] = c.ResolveMAC(ctx, "192.168.1.10");
      FUZZ_CHECK(err || (!mac.empty() && mac == fs::TrimSpace(out)), "a MAC that is not the answer");
      c.IsDeviceActive(ctx, "aa:bb:cc:dd:ee:ff");
      break;
    }
    default: {
      Error err = c.CheckRedSocksAlive(ctx, "p-1");
      FUZZ_CHECK(!err == (fs::TrimSpace(out) == "ALIVE"), "the liveness answer misread");
      // Texts quoted into log lines and errors stay one valid line.
      std::string q = ferrolane::text::Quote(out);
      FUZZ_CHECK(q.find('\n') == std::string::npos && ferrolane::jsonx::ValidUTF8(q) == q, "a quoted text breaks");
      for (auto f : fs::Fields(out)) FUZZ_CHECK(!f.empty(), "an empty field");
      break;
    }
  }
  return 0;
}
