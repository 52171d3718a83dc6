#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/bootstrap.h"
#include "app/check.h"
#include "app/rpc.h"
#include "app/service.h"
#include "core/config_manager.h"
#include "infra/system/sysctrl.h"
#include "pkg/console/console.h"
#include "pkg/logbuf/ringbuffer.h"
#include "pkg/logbuf/sink.h"
#include "pkg/logging/logger.h"

using namespace ferrolane;

int main(int argc, char** argv) {
  // Blocked before any thread exists, so every thread inherits the mask and
  // only sigwait below ever takes these signals; a second one during the
  // shutdown stays pending and is dropped at exit.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

#ifdef M_ARENA_MAX
  // One heap for every thread: the supervision loop's short-lived tasks would
  // otherwise each leave an arena of dirty pages behind (glibc only).
  mallopt(M_ARENA_MAX, 1);
#endif

  app::CommandLine cl;
  if (auto status = app::ParseCommandLine(argc, argv, cl)) return *status;
  if (cl.check) return app::RunCheck(cl);
  if (!cl.rpc.empty()) return app::RunRpc(cl);

  auto ring = logbuf::New(app::kLogRingCapacity);
  logging::Logger log({logging::NewConsoleSink(), logbuf::NewCore(ring, logging::Level::kDebug)});

  auto runner = std::make_shared<system::RealCommandRunner>();
  // The scripts keep the instances' files there; the daemon reads their traffic figures from it.
  const char* runDir = std::getenv("FERROLANE_RUN_DIR");
  auto router = std::make_unique<system::OpenWrtController>(
      runner, &log, runDir != nullptr && *runDir != '\0' ? runDir : system::OpenWrtController::kDefaultRunDir,
      console::Println);
  auto cm = core::NewConfigManager(cl.configPath);
  app::StartupSettings settings = app::PrepareStartup(cl, log, *router, *cm, [&](const app::ScriptVariables& vars) {
    runner->SetEnvironment(vars, app::kCredentialVariables);
  });
  auto service = app::Assemble(settings, log, *router, *cm, ring, cl.port);

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }

  const int status = app::Shutdown(log, *service, *router);
  (void)log.Sync();
  // Background tasks still hold the components; ending here without running
  // destructors lets them end with the process.
  std::fflush(nullptr);
  _exit(status);
}
