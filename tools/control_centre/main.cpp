// ferrolane-cc: a control centre for tests and labs. It leases proxies of a
// pool file to the agents of an agents file over signed JSON requests.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include <httplib.h>
#include <openssl/rand.h>

#include "faults.h"
#include "files.h"
#include "gatekeeper.h"
#include "lease_book.h"
#include "pkg/console/console.h"
#include "pkg/net/hostport.h"
#include "pkg/flags/flags.h"
#include "routes.h"

using namespace ferrolane;

namespace {

// Builds an ID from 8 random bytes as "px-" plus 16 lowercase hex digits. If the random source
// fails the process aborts, so no lease is ever issued under a predictable or repeated ID made
// from an unfilled buffer.
std::string newLeaseID() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::fprintf(stderr, "ferrolane-cc: random source failed\n");
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "px-";
  for (unsigned char c : b) {
    // High half first: byte 0xa7 appends 'a', then '7'.
    id += kHex[c >> 4];
    id += kHex[c & 0x0f];
  }
  return id;
}

// Wall-clock time in whole seconds, the unit LeaseBook's Clock expects and the one -lease-ttl and
// -fault-cooldown are given in.
std::int64_t nowUnix() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

int fail(const std::string& msg) {
  console::WriteAll(2, "ferrolane-cc: " + msg + "\n");
  return 1;
}

// Writes to a sibling ".tmp" file and renames it over the target, so a program polling for the
// path finds either no new file or a complete one, not a half-written number. Returns false if
// writing or renaming fails.
bool writePortFile(const std::string& path, int port) {
  std::string tmp = path + ".tmp";
  {
    // The inner block ends the stream's life, which flushes and closes the file before the rename
    // publishes it.
    std::ofstream out(tmp, std::ios::trunc);
    out << port << "\n";
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, cert, key, agentsPath, poolPath, portFile, faultFile;
  std::int64_t port, plain, ttl, cooldown, window, vouch, faultSeed;
  flags::FlagSet fs("ferrolane-cc");
  fs.String(&listen, "listen", "127.0.0.1", "address to listen on");
  fs.Int(&port, "port", 8443, "port to listen on; 0 picks a free one");
  fs.String(&cert, "cert", "", "TLS certificate chain (PEM)");
  fs.String(&key, "key", "", "TLS private key (PEM)");
  fs.Int(&plain, "plain-http", 0, "1: serve plain HTTP without TLS (local debugging only)");
  fs.String(&agentsPath, "agents", "", "agents file (JSON)");
  fs.String(&poolPath, "pool", "", "proxy pool file (JSON)");
  fs.Int(&ttl, "lease-ttl", 3600, "lease lifetime in seconds");
  fs.Int(&cooldown, "fault-cooldown", 300, "seconds an endpoint reported faulty is not handed out");
  fs.Int(&window, "window", 300, "accepted clock difference of a request's timestamp, in seconds");
  fs.Int(&vouch, "vouch-self-keyed", 0,
         "1: accept agents missing from the agents file whose requests are signed with their key as secret");
  fs.String(&portFile, "port-file", "", "write the bound port to this file once listening");
  fs.String(&faultFile, "fault-file", "",
            "chaos tests: lines \"MODE PERCENT [STALL-MS]\" (fail, garbage, drop, stall, lost), read per request");
  fs.Int(&faultSeed, "fault-seed", 1, "seed of the fault draws");

  auto parsed = fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.status == flags::ParseStatus::kHelp) {
    console::WriteAll(2, fs.Usage());
    return 0;
  }
  if (parsed.status == flags::ParseStatus::kError) return fail(parsed.message + "\n" + fs.Usage());
  if (agentsPath.empty() || poolPath.empty()) return fail("-agents and -pool are required");
  if (!plain && (cert.empty() || key.empty())) return fail("-cert and -key are required (or -plain-http 1)");
  // A cooldown of 0 is accepted, while the lifetime and the window must be at least 1.
  if (ttl <= 0 || cooldown < 0 || window <= 0) return fail("-lease-ttl and -window must be positive");

  std::vector<cc::Agent> agents;
  std::vector<cc::Endpoint> pool;
  // Both loaders fill their last argument and return an error text, empty on success.
  if (auto err = cc::LoadAgents(agentsPath, agents); !err.empty()) return fail(err);
  if (auto err = cc::LoadPool(poolPath, pool); !err.empty()) return fail(err);

  std::unique_ptr<httplib::Server> server;
  if (plain) {
    server = std::make_unique<httplib::Server>();
  } else {
    auto tls = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    // The constructor reports no error itself, so a bad certificate or key has to be caught here,
    // before binding.
    if (!tls->is_valid()) return fail("cannot load the TLS certificate or key");
    server = std::move(tls);
  }
  server->set_tcp_nodelay(true);
  // Request bodies are limited to 1 MiB (1,048,576 bytes).
  server->set_payload_max_length(1 << 20);

  // The window is converted to milliseconds because the routes pass the gatekeeper a millisecond
  // clock: 300 becomes 300000.
  cc::Gatekeeper gate(agents, vouch != 0, window * 1000);
  cc::LeaseBook book(pool, ttl, cooldown, nowUnix, newLeaseID);
  cc::FaultPlan faults(faultFile, static_cast<std::uint32_t>(faultSeed));
  // The handlers keep references to gate and book and the pointer to faults, so these locals must
  // outlive the serving loop below. Without a fault file the pointer is null and no faults are
  // drawn.
  cc::InstallRoutes(*server, gate, book, faultFile.empty() ? nullptr : &faults);

  // Signals go to one waiting thread, which stops the server.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Must come before any thread starts, since new threads inherit the mask. A thread with these
  // signals unblocked could take one with its default action and end the process without a clean
  // stop.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // Binding is separate from serving so that the real port is known first. With port 0 the
  // system's choice is returned; otherwise the result is the requested port, or -1 on failure.
  int bound = port == 0 ? server->bind_to_any_port(listen) : (server->bind_to_port(listen, static_cast<int>(port))
                                                                   ? static_cast<int>(port)
                                                                   : -1);
  if (bound <= 0) return fail("cannot listen on " + JoinHostPort(listen, port));
  if (!portFile.empty() && !writePortFile(portFile, bound)) return fail("cannot write " + portFile);

  // Detached because it may wait in sigwait for the whole run. It uses server by reference, which
  // main keeps alive while serving, and has its own copy of the signal set.
  std::thread([&server, sigs] {
    int sig = 0;
    sigwait(&sigs, &sig);
    console::Println("[cc] signal " + std::to_string(sig) + ", stopping");
    server->stop();
  }).detach();

  console::Println(std::string("[cc] listening on ") + (plain ? "http" : "https") + "://" +
                   JoinHostPort(listen, bound) + " agents=" + std::to_string(agents.size()) +
                   " proxies=" + std::to_string(pool.size()) + (vouch ? " vouch-self-keyed" : ""));
  // Blocks here until the signal thread calls stop() or the listener fails.
  server->listen_after_bind();
  console::Println("[cc] stopped");
  return 0;
}
