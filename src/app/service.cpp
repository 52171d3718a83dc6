#include "app/service.h"

namespace ferrolane::app {
namespace {

// Placeholder until the HTTP API and supervision loop are wired in.
class EmptyService : public Service {
 public:
  void Teardown(const Context&) override {}
};

}  // namespace

std::unique_ptr<Service> Assemble(const StartupSettings&, logging::Logger&, core::SystemController&,
                                  core::ConfigManager&, std::shared_ptr<logbuf::RingBuffer>, std::int64_t) {
  return std::make_unique<EmptyService>();
}

}  // namespace ferrolane::app
