/*
 * Checks the byte layout of the SOCKS5 UDP messages: the associate request, its reply, and the
 * header in front of a datagram. No socket is opened; the tests pass buffers straight to the udp
 * functions. Addresses go in through Addr and are compared through Text, so a mismatch prints as a
 * readable host and port.
 */
#include "relay/udp_wire.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ferrolane;
using namespace ferrolane::relay;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A colon in the text picks IPv6, so the text must be a numeric address without a port.
sockaddr_storage Addr(const char* ip, int port) {
  sockaddr_storage ss{};
  if (std::string(ip).find(':') != std::string::npos) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, ip, &in6.sin6_addr);
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip, &in.sin_addr);
  }
  return ss;
}

std::string Text(const sockaddr_storage& a) {
  socks5::Target t;
  if (!socks5::TargetOf(a, t)) return "?";
  char out[64];
  socks5::FormatTarget(t, out, sizeof out);
  return out;
}

}  // namespace

TEST(UdpWire, AssociateRequestAndHeadersRoundTripBothFamilies) {
  std::uint8_t out[udp::kMaxHeader];
  ASSERT_EQ(udp::AssociateRequest(socks5::Target{}, out), 10u);
  EXPECT_EQ(Bytes(out, out + 10), (Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));

  for (const char* ip : {"192.0.2.7", "2001:db8::7"}) {
    SCOPED_TRACE(ip);
    socks5::Target dst;
    ASSERT_TRUE(socks5::TargetOf(Addr(ip, 4433), dst));
    Bytes d(udp::kMaxHeader + 3);
    std::size_t h = udp::WrapHeader(dst, d.data());
    EXPECT_EQ(h, dst.atyp == 1 ? 10u : 22u);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 4), (Bytes{0, 0, 0, dst.atyp}));
    // The port closes the header, high byte first: 4433 is 0x11 and 0x51.
    EXPECT_EQ(d[h - 2] << 8 | d[h - 1], 4433);
    // The buffer was sized for the largest header, so it is cut to the real one first; otherwise
    // padding would sit between header and payload.
    d.resize(h);
    d.insert(d.end(), {'a', 'b', 'c'});
    socks5::Target src;
    std::size_t at = 0;
    ASSERT_TRUE(udp::Unwrap(d.data(), d.size(), src, at));
    EXPECT_EQ(at, h);
    EXPECT_EQ(Text(udp::AddrOf(src)), Text(Addr(ip, 4433)));
    // Every cut short of the header is refused.
    for (std::size_t n = 0; n < h; ++n) EXPECT_FALSE(udp::Unwrap(d.data(), n, src, at)) << n;
  }
}

TEST(UdpWire, DatagramsFromTheProxyNeedAnAddressToBeAnsweredFrom) {
  struct Case {
    const char* what;
    Bytes d;
  } cases[] = {
      {"a fragment", {0, 0, 1, 1, 192, 0, 2, 1, 0, 53, 'x'}},
      {"a name", {0, 0, 0, 3, 3, 'a', '.', 'b', 0, 53, 'x'}},
      {"an unknown address type", {0, 0, 0, 9, 192, 0, 2, 1, 0, 53, 'x'}},
  };
  // The fragment differs from a good IPv4 datagram only in its third byte, so that byte alone must
  // cause the refusal.
  for (const Case& c : cases) {
    socks5::Target src;
    std::size_t at = 0;
    EXPECT_FALSE(udp::Unwrap(c.d.data(), c.d.size(), src, at)) << c.what;
  }
  // An empty payload is still a datagram.
  Bytes empty{0, 0, 0, 1, 192, 0, 2, 1, 0, 53};
  socks5::Target src;
  std::size_t at = 0;
  EXPECT_TRUE(udp::Unwrap(empty.data(), empty.size(), src, at));
  EXPECT_EQ(at, empty.size());
  // A proxy writing an IPv4 source as IPv6 still answers an IPv4 client.
  Bytes mapped{0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1, 0, 53, 'x'};
  ASSERT_TRUE(udp::Unwrap(mapped.data(), mapped.size(), src, at));
  // The payload offset counts the bytes received, 4 + 16 + 2 = 22 of 23, even though the source
  // comes out as IPv4.
  EXPECT_EQ(at, mapped.size() - 1);
  EXPECT_EQ(Text(udp::AddrOf(src)), "192.0.2.1:53");
}

TEST(UdpWire, AssociateReplies) {
  // Replaces a relay address of all zeros. Only the host is taken from it; the port still comes
  // from the reply, where 0x9c42 is 40002.
  const sockaddr_storage proxy = Addr("198.51.100.1", 1080);
  struct Case {
    const char* what;
    Bytes reply;
    udp::Reply want;
    std::string relay;  // on kDone
    std::uint8_t code = 0;
  } cases[] = {
      {"an IPv4 relay", {5, 0, 0, 1, 203, 0, 113, 5, 0x9c, 0x40}, udp::Reply::kDone, "203.0.113.5:40000"},
      {"an IPv6 relay", {5, 0, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0x9c, 0x41},
       udp::Reply::kDone, "[2001:db8::9]:40001"},
      {"all zeros: the proxy's own address", {5, 0, 0, 1, 0, 0, 0, 0, 0x9c, 0x42}, udp::Reply::kDone,
       "198.51.100.1:40002"},
      {"command not supported", {5, 7, 0, 1, 0, 0, 0, 0, 0, 0}, udp::Reply::kFailed, "", 7},
      {"not allowed, first two bytes only", {5, 2}, udp::Reply::kFailed, "", 2},
      {"another version", {4, 0, 0, 1, 1, 2, 3, 4, 0, 1}, udp::Reply::kFailed, ""},
      {"a name for the relay", {5, 0, 0, 3, 1, 'r', 0, 1}, udp::Reply::kFailed, ""},
      {"an unknown address type", {5, 0, 0, 2, 1, 2, 3, 4, 0, 1}, udp::Reply::kFailed, ""},
      {"port 0", {5, 0, 0, 1, 203, 0, 113, 5, 0, 0}, udp::Reply::kFailed, ""},
      {"nothing yet", {}, udp::Reply::kNeedMore, ""},
      {"half an IPv6 reply", {5, 0, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0}, udp::Reply::kNeedMore, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sockaddr_storage relay{};
    std::size_t used = 99;
    // Starts at 99 so that an expected 0 shows the call writes it, also when it only asks for more
    // bytes.
    std::uint8_t code = 99;
    EXPECT_EQ(udp::ReadAssociateReply(c.reply.data(), c.reply.size(), proxy, relay, used, code), c.want);
    EXPECT_EQ(code, c.code);
    // Prefixes are tried for complete replies only, since a refusal can be settled early: {5, 2}
    // fails on two bytes.
    if (c.want == udp::Reply::kDone) {
      EXPECT_EQ(Text(relay), c.relay);
      EXPECT_EQ(used, c.reply.size());
      // Any shorter prefix still waits for the rest.
      for (std::size_t n = 0; n < c.reply.size(); ++n) {
        EXPECT_EQ(udp::ReadAssociateReply(c.reply.data(), n, proxy, relay, used, code), udp::Reply::kNeedMore) << n;
      }
    }
  }
}
