// The relay's per-connection state and the helpers its files share.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "relay/relay.h"
#include "relay/udp_wire.h"

namespace ferrolane::relay {

inline socklen_t LenOf(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

inline bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Event tags: listen_ indices are 0..3, then these; a Conn pointer (16-byte
// aligned) carries which of its sockets in its low bits.
inline constexpr std::uint64_t kWakeTag = 8;
inline constexpr std::uint64_t kStatsTag = 9;
inline constexpr std::uint64_t kUpstreamBit = 1, kProxyUdpBit = 2;

// malloc and placement new rather than operator new: the binary then links no
// C++ allocation runtime, whose start-up pool alone would cost an idle
// instance a page or more.
template <class T, class... A>
inline T* Make(A... args) {
  void* p = std::malloc(sizeof(T));
  return p != nullptr ? new (p) T(args...) : nullptr;
}

template <class T>
inline void Free(T* p) {
  if (p == nullptr) return;
  p->~T();
  std::free(p);
}

// A pipe that carries one direction of a connection. held: bytes in it.
struct Pipe {
  int r = -1, w = -1;
  std::uint32_t held = 0;
  bool failed = false;  // none could be made: that direction copies instead
  void Close() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
};

// A datagram held for a UDP association not yet open, too large for the
// association's buffer; chained in the order they came.
struct Spill {
  Spill* next = nullptr;
  socks5::Target to;
  std::size_t n = 0;
  std::uint8_t* d() { return reinterpret_cast<std::uint8_t*>(this + 1); }
};

struct Relay::Conn {
  enum Kind : std::uint8_t { kTcp, kDnsProxy, kDnsLocal, kUdp };
  enum State : std::uint8_t { kConnecting, kHandshake, kOpen };

  explicit Conn(Kind k) : kind(k), hs(false) {}

  Conn* prev = nullptr;
  Conn* next = nullptr;
  int cfd = -1, ufd = -1;
  Kind kind;
  State state = kConnecting;
  bool dead = false;
  bool asked = false;  // a UDP association's ASSOCIATE request is out
  bool cIn = false, cOut = false, uIn = false, uOut = false;  // edge-triggered readiness
  bool cEof = false, uEof = false, cShut = false, uShut = false;
  std::uint8_t udpIndex = 0;  // the listening socket a query came in on
  std::uint16_t qlen = 0;     // a query's length; it sits at the end of up
  socks5::Client hs;
  socks5::Target dst;
  std::int64_t deadline = 0;
  std::int64_t last = 0;
  sockaddr_storage client{};  // of a UDP query
  // Bytes one side could not take yet; allocated when first needed, so an
  // idle connection costs this header only.
  Buf* up = nullptr;    // towards the proxy
  Buf* down = nullptr;  // towards the client (or a query's answer)
  // Once open, bytes move through a pipe per direction with splice, never
  // through user space; made with the first bytes of their direction.
  Pipe upPipe, downPipe;
  // A UDP association (see udp_relay.cpp): ufd is its control connection,
  // dst its first destination. It has no pipes: where they would be it
  // keeps its socket to the proxy's UDP relay (pfd) and a socket at dst's
  // address that answers the client (rfd). down holds, until the proxy has
  // answered, the reply read so far (its first kMaxReply bytes, qlen of
  // them) and then the datagrams waiting.
  // Datagrams too large for down wait in spill (see Spill).
  Spill* spill = nullptr;
  int& pfd() { return upPipe.r; }
  int& rfd() { return downPipe.r; }

  ~Conn() {
    Free(up);
    Free(down);
    upPipe.Close();
    downPipe.Close();
  }
  const std::uint8_t* query() const { return up->d + kBuf - qlen; }
};


}  // namespace ferrolane::relay
