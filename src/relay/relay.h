// A transparent TCP relay for one proxied device: connections redirected to
// its port are carried through an upstream SOCKS5 proxy to their original
// destination, and the device's DNS queries redirected to the same port
// (UDP, or TCP towards port 53) are sent as DNS over TCP through the proxy.
// Whatever reaches the port without having been redirected is refused (see
// origin.h for queries): it would use the device's proxy from another host.
// A connection the proxy does not open (a failure reply, no proxy, a time-out)
// is reset, so that the client gives up on that address at once.
//
// With Options::udp, the device's other UDP, sent here by TPROXY, goes
// through UDP associations of the proxy, one per client address and port
// (udp_relay.cpp); a proxy that will not give one has the device's UDP
// refused with ICMP. With Options::stats, a unix socket answers the
// device's traffic figures (stats.h), counted as bytes pass: nothing runs
// for them while nobody asks.
//
// One thread, epoll, non-blocking sockets; while it has no connection and no
// log line held back, the loop sleeps without a timer. Memory: nothing is
// allocated until a connection arrives. An open connection's bytes are
// spliced through a pipe per direction, made with its first bytes: they stay
// in the kernel and never cross this process's memory. The handshake, and a
// direction for which no pipe could be had, use one shared scratch buffer
// (kBuf, mapped, so untouched until used); UDP reads datagrams of any size
// into the same mapping (kScratch), whose pages past kBuf are given back
// after each datagram that touched them. A connection costs a header of
// about 260 bytes, plus a kBuf buffer for a copying direction whose receiver
// falls behind, freed with the connection. Each outstanding DNS query holds
// two kBuf buffers until it is answered.
//
// Measured (x86-64, static glibc build, private dirty from smaps_rollup, on
// a loaded machine): an idle instance 51 KiB on average over 50 instances
// (redsocks: 122 KiB), 52 KiB with UDP and the figures' socket; one instance
// carrying 100 open idle connections 108 KiB (redsocks: 572 KiB), the same
// as before UDP was added, that is about 0.5 KiB per connection once the
// scratch buffer has been touched; one with 50 open UDP associations 92 KiB,
// the scratch buffer (16 KiB) and about 0.5 KiB per association; the
// same, 96 KiB -> 108 KiB, once 30,000-byte datagrams have passed it. An
// association holds a kBuf buffer of waiting datagrams only until the proxy
// has answered it, and a datagram too large for that buffer a mapping of
// its own, 256 KiB of them in all per instance.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "infra/socks5/socks5.h"
#include "relay/throttle.h"

namespace ferrolane::relay {

inline constexpr std::size_t kBuf = 16 * 1024;
// The scratch buffer: kBuf for everything but UDP, which reads the largest
// datagram (65,527 bytes over IPv6) behind room for its header to the proxy.
// Its pages past kBuf are given back after each datagram that touched them.
inline constexpr std::size_t kScratch = 64 * 1024 + 4096;

// Bytes waiting for a slow receiver.
struct Buf {
  std::uint32_t start = 0, end = 0;
  std::uint8_t d[kBuf];
};

struct Options {
  const char* name = "relay";  // the proxy ID, for log lines
  std::uint16_t port = 0;      // 0: any (see Relay::port)
  bool loopbackOnly = false;   // listen on 127.0.0.1 only (tests)
  sockaddr_storage upstream{};
  const char* user = "";
  const char* pass = "";
  int maxConns = 256;
  int connectTimeoutMs = 10'000;  // TCP connect and SOCKS5 handshake, each
  int idleTimeoutMs = 600'000;
  // DNS through the proxy: dnsUpstream.ss_family == 0 leaves DNS alone.
  sockaddr_storage dnsUpstream{};
  sockaddr_storage localDns{};      // the router's own resolver, for whitelisted names
  const char* whitelist = nullptr;  // file of domain names, one a line
  int dnsTimeoutMs = 5'000;
  int maxQueries = 32;
  bool syslog = false;  // log lines to syslog instead of standard error
  // Test hooks: where a connection would have gone when it was not
  // redirected; whether a query to `local` was redirected there; the clock
  // (monotonic milliseconds).
  bool (*originalDst)(int fd, sockaddr_storage& out) = nullptr;
  bool (*redirectedQuery)(const sockaddr_storage& client, const sockaddr_storage& local) = nullptr;
  std::int64_t (*clock)() = nullptr;
  bool copyOnly = false;  // move bytes through user space, as when no pipe can be had
  // UDP through the proxy: datagrams the firewall sent here transparently
  // (TPROXY) go out through a UDP association per client address and port.
  bool udp = false;
  int maxUdp = 64;                 // associations at once
  int udpIdleTimeoutMs = 120'000;  // an association without datagrams either way ends
  int udpRefusalMs = 30'000;       // how long a refused association refuses the device's UDP
  const char* stats = nullptr;     // unix socket answering the traffic figures
};

// The destination a redirected connection was first sent to
// (SO_ORIGINAL_DST, or IP6T_SO_ORIGINAL_DST on IPv6). False when the
// connection was not redirected: it came to our own address.
bool OriginalDst(int fd, sockaddr_storage& out);

class Relay {
 public:
  explicit Relay(const Options& o) : o_(o) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay();

  // Binds the listening sockets; a message is written to err on failure.
  bool Listen(char* err, std::size_t cap);
  std::uint16_t port() const { return port_; }

  // Serves until Stop is called (from a signal handler too).
  void Run();
  void Stop();

  int connections() const { return live_; }
  int udpAssociations() const { return udp_; }

  struct Conn;

 private:
  // The loop and what every kind of connection shares (relay.cpp).
  static bool Send(int fd, bool& out, Buf*& b, const std::uint8_t* p, std::size_t n);
  static bool Flush(int fd, bool& out, Buf* b);
  void Fail(Conn* c, const char* reason, int err = 0);
  void Close(Conn* c);
  void Sweep();
  std::int64_t Now() const;
  // TCP of the device (tcp_relay.cpp).
  void Accept(int lfd);
  void Pump(Conn* c);
  void Reset(Conn* c);
  static void ResetClose(int fd);
  // The connection to the proxy and its handshake (upstream.cpp).
  void StartUpstream(Conn* c, const sockaddr_storage& to);
  void OnEvent(Conn* c, bool upstream, std::uint32_t ev);
  void Handshake(Conn* c);
  // DNS forwarding (dns_forward.cpp) and its whitelist (whitelist.cpp).
  void ReadDatagrams(int ufd);
  bool QueryRedirected(const sockaddr_storage& client, const msghdr& m);
  void DnsAnswer(Conn* c);
  void ReplyUdp(const Conn* c, const std::uint8_t* msg, std::size_t len);
  void ServFail(Conn* c);
  bool Whitelisted(const char* name);
  // UDP associations (udp_relay.cpp).
  bool Tproxied(const sockaddr_storage& dst) const;
  void FromClient(int index, const sockaddr_storage& from, const sockaddr_storage& dst, const std::uint8_t* p,
                  std::size_t n);
  void ToProxy(Conn* c, const socks5::Target& dst, const std::uint8_t* p, std::size_t n);
  void FromProxy(Conn* c);
  void AssociateReply(Conn* c, const std::uint8_t* p, std::size_t n);
  void UdpRefused(Conn* c, const char* reason, int err);
  void Hold(Conn* c, const socks5::Target& to, const std::uint8_t* p, std::size_t n);
  void DropSpill(Conn* c);
  // ICMP port unreachable; with `fits`, "too big" instead, for a datagram
  // of n bytes over the `fits` the proxy's framing can carry.
  void Refuse(const sockaddr_storage& client, const sockaddr_storage& dst, std::size_t n, std::size_t fits = 0);
  // The figures' socket (stats_socket.cpp).
  bool ListenStats(char* err, std::size_t cap);
  void AnswerStats();
  // Log lines (log.cpp).
  void Log(const Conn* c, const char* reason, int err);
  void LogLine(int cfd, const sockaddr_storage& client, const socks5::Target& dst, const char* reason, int err,
               const char* kind = "dns query ");
  void Emit(const char* line);

  Options o_;
  int ep_ = -1;
  int listen_[4] = {-1, -1, -1, -1};  // TCP v4, TCP v6, UDP v4, UDP v6
  int stats_ = -1;                    // the figures' unix socket
  std::uint64_t statsIno_ = 0;        // its inode at the path
  int raw_[2] = {-1, -1};             // for ICMP refusals, v4 and v6; opened when first needed
  IcmpBucket icmp_;                   // how many of them may be written
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  volatile int stop_ = 0;
  int live_ = 0;     // TCP connections of the device
  int queries_ = 0;  // DNS queries in flight
  int udp_ = 0;      // UDP associations
  Conn* lastAssoc_ = nullptr;        // the association of the last datagram, a likely match for the next
  std::int64_t udpRefusedUntil_ = 0;
  std::uint64_t bytesOut_ = 0, bytesIn_ = 0;  // from and to the device
  Conn* head_ = nullptr;
  std::int64_t now_ = 0;
  std::int64_t lastSweep_ = 0;
  // Whitelist: the file's contents, re-read when its modification changes.
  char* wl_ = nullptr;
  std::size_t wlLen_ = 0;
  std::int64_t wlStamp_ = -1;
  std::int64_t wlChecked_ = -1;
  std::uint8_t* scratch_ = nullptr;  // kScratch, mapped: its pages cost nothing until touched
  bool scratchGrown_ = false;        // a datagram touched it past kBuf
  std::size_t spilled_ = 0;          // bytes of datagrams held outside their association's buffer
  int ct_ = -1;                      // conntrack, asked where each DNS query was sent
  std::uint32_t ctSeq_ = 0;
  LogThrottle throttle_;
};

}  // namespace ferrolane::relay
