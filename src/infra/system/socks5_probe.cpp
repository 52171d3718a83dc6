/*
 * Checks that a SOCKS5 proxy accepts the given login and carries data to a target. ProbeTunnel
 * resolves a host name and calls testSocks5Connect for its IPv4 addresses in turn. That function
 * dials the proxy, then alternates between sending what the socks5 client has ready and feeding it
 * the reply, through greeting, login and CONNECT; the client keeps the state, so this order must
 * hold. Last, it sends a few bytes through the tunnel and expects some back, because a reported
 * success does not prove that data passes.
 */
#include "infra/system/socks5_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "infra/socks5/socks5.h"
#include "infra/system/dialer.h"

namespace ferrolane::system {
namespace {

using Clock = std::chrono::steady_clock;

std::string Dec(std::int64_t v) { return std::to_string(v); }

}  // namespace

Error testSocks5Connect(const Context& ctx, const core::ProxyConfig& proxy, const std::string& targetIPv4,
                        int targetPort, const ProbeLimits& limits, const console::Printer& print) {
  auto say = [&](const std::string& line) {
    if (print) print(line);
  };
  // Lengths travel as one byte each; a longer value would be sent mangled.
  if (proxy.User.size() > 255) {
    return Error::New("proxy user name of " + Dec(proxy.User.size()) + " bytes exceeds the SOCKS5 limit of 255");
  }
  if (proxy.Pass.size() > 255) {
    return Error::New("proxy password of " + Dec(proxy.Pass.size()) + " bytes exceeds the SOCKS5 limit of 255");
  }
  in_addr target{};
  if (::inet_pton(AF_INET, targetIPv4.c_str(), &target) != 1) {
    return Error::New("invalid IPv4 target address " + targetIPv4);
  }

  Waker waker(ctx);
  TcpConn conn;
  if (Error e = Dial(ctx, waker, proxy.ServerIP, proxy.Port, limits.connect, conn)) return e;
  // Set once, after the connection stands: login, CONNECT and tunnel test share this one time span
  // rather than each getting its own.
  conn.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limits.exchange);

  const std::string server = proxy.ServerIP + ":" + Dec(proxy.Port);
  const std::string dest = targetIPv4 + ":" + Dec(targetPort);
  say("[TestProxyAuth] Testing " + server + " → CONNECT " + dest + " (ATYP=1)");

  // Each reply is judged on what its first receive brought, as the probe
  // always has: a proxy that splits a two-byte reply counts as refusing.
  socks5::Client hs(true);
  socks5::Target t;
  t.atyp = 1;
  std::memcpy(t.addr, &target.s_addr, 4);  // already in network order
  t.port = static_cast<std::uint16_t>(targetPort);
  unsigned char req[socks5::kMaxRequest];
  auto send = [&] {
    std::size_t n = hs.Request(proxy.User, proxy.Pass, t, req);
    return conn.WriteAll(std::string_view(reinterpret_cast<const char*>(req), n), waker);
  };
  std::size_t used = 0;

  if (Error e = send()) return Error::Wrap("greeting failed: ", e);
  unsigned char reply2[2] = {0, 0};
  auto [got2, e2] = conn.ReadOnce(reply2, 2, waker);
  if (e2) return Error::Wrap("greeting response failed: ", e2);
  if (hs.Feed(reply2, got2, used) != socks5::Client::Step::kSend) return Error::New("proxy rejected auth method");

  if (Error e = send()) return Error::Wrap("auth send failed: ", e);
  auto [got3, e3] = conn.ReadOnce(reply2, 2, waker);
  if (e3) return Error::Wrap("auth response failed: ", e3);
  // This is the only error created here with a kind, so a caller can tell a refused login from a
  // failed send or receive.
  if (hs.Feed(reply2, got3, used) != socks5::Client::Step::kSend) {
    return Error::New("auth refused", ErrorKind::kRefused);
  }

  if (Error e = send()) return Error::Wrap("connect request failed: ", e);
  // A reply with an IPv4 address has 4 bytes of header, 4 of address and 2 of port. The zero fill
  // gives a defined status, printed as 0, if fewer than 2 bytes arrive.
  unsigned char reply10[10] = {};
  auto [got10, e10] = conn.ReadOnce(reply10, sizeof reply10, waker);
  if (e10) return Error::Wrap("connect response failed: ", e10);
  const std::string status = Dec(reply10[1]);
  say("[TestProxyAuth] " + server + " → " + dest + " CONNECT status=" + status);
  // Unlike at the steps before, only kFailed ends the probe here; after any other result the
  // tunnel test below decides.
  if (hs.Feed(reply10, got10, used) == socks5::Client::Step::kFailed) {
    return Error::New("CONNECT to " + dest + " failed: status=" + status + " (proxy blocks this IP)");
  }

  // The length is given because the text contains zero bytes; measured as a C string it would end
  // after 3 bytes.
  static constexpr std::string_view kTLSProbe("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", 10);
  if (Error e = conn.WriteAll(kTLSProbe, waker)) {
    return Error::Wrap("TLS probe send failed through " + targetIPv4 + ": ", e);
  }
  unsigned char answer[16] = {};
  auto [got, rerr] = conn.ReadOnce(answer, sizeof answer, waker);
  // A single byte is enough to pass, since the content of the answer is not examined.
  if (rerr || got == 0) return Error::New("no data through tunnel to " + dest);
  say("[TestProxyAuth] " + server + " → " + dest + " tunnel OK (" + Dec(got) + " bytes)");
  return {};
}

Error ProbeTunnel(const Context& ctx, const core::ProxyConfig& proxy, const std::string& probeHost,
                  int targetPort, const ProbeLimits& limits, const console::Printer& print) {
  auto [addrs, err] = Lookup(ctx, probeHost, std::nullopt);
  if (err) return Error::Wrap("dns resolution failed for tunnel test: ", err);
  std::vector<std::string> targets;
  for (const Addr& a : addrs) {
    if (auto v4 = IPv4Of(a)) targets.push_back(*v4);
  }
  if (targets.empty()) return Error::New("no IPv4 addresses resolved for " + probeHost);
  // The addresses are tried one after another and all must pass; the first failure ends the run.
  // With 3 addresses, a connect limit of 5 s and an exchange limit of 10 s, this can take about 45
  // s.
  for (const auto& t : targets) {
    if (Error e = testSocks5Connect(ctx, proxy, t, targetPort, limits, print)) return e;
  }
  return {};
}

}  // namespace ferrolane::system
