/*
 * Tests how the relay finds out whether a UDP query was sent to it directly or redirected to it.
 * Msg builds conntrack netlink messages byte by byte, and Entry and Error wrap them into
 * kernel-style answers for ReadConntrackAnswer, whole, late, cut short or of the wrong family. The
 * same builder supplies the bytes that ConntrackRequest must produce. A last test sends datagrams
 * over loopback sockets and checks that DatagramDst reports their destination when the socket
 * option is on.
 */
#include "relay/origin.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace ferrolane::relay;

namespace {

// A colon in the text selects IPv6. The port is given in host order and stored in network order,
// and the rest of the storage is zeroed.
sockaddr_storage Addr(const char* ip, int port) {
  sockaddr_storage ss{};
  if (std::strchr(ip, ':') != nullptr) {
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

// Reduces an address to IP and port, so that comparing two ignores padding and other fields. A
// family other than the two handled gives "? 0".
std::string Text(const sockaddr_storage& a) {
  char ip[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (a.ss_family == AF_INET) {
    auto& in = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
    port = ntohs(in.sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, ip, sizeof ip);
    port = ntohs(in6.sin6_port);
  }
  return std::string(ip) + " " + std::to_string(port);
}

// Netlink messages as the kernel writes them.
struct Msg {
  std::vector<std::uint8_t> b;
  void Raw(const void* p, std::size_t n) {
    auto* c = static_cast<const std::uint8_t*>(p);
    b.insert(b.end(), c, c + n);
    // Padding to the 4-byte netlink boundary is filled with zeros, and the next attribute can
    // start at the end of b.
    b.resize(NLMSG_ALIGN(b.size()));
  }
  // Starts a nested attribute with length 0 and returns its offset for Close to fill in. An offset
  // stays good when the vector reallocates; a pointer would not.
  std::size_t Open(std::uint16_t type) {
    std::size_t at = b.size();
    nlattr a{0, static_cast<std::uint16_t>(type | NLA_F_NESTED)};
    Raw(&a, sizeof a);
    return at;
  }
  void Close(std::size_t at) {
    // Counts from the attribute's own header to the current end, so inner attributes must be
    // closed before outer ones. The length is the first two bytes of the header.
    auto len = static_cast<std::uint16_t>(b.size() - at);
    std::memcpy(b.data() + at, &len, 2);
  }
  void Attr(std::uint16_t type, const void* v, std::size_t n) {
    // The recorded length leaves out the padding, though the space taken includes it: a 1-byte
    // value has length 4 + 1 = 5 and occupies 8 bytes.
    nlattr a{static_cast<std::uint16_t>(NLA_HDRLEN + n), type};
    std::size_t at = b.size();
    b.resize(at + NLA_ALIGN(NLA_HDRLEN + n));
    std::memcpy(b.data() + at, &a, sizeof a);
    std::memcpy(b.data() + at + NLA_HDRLEN, v, n);
  }
  // Nests an address group and a protocol group inside the tuple. The family of src decides the
  // layout for both ends, so dst must be of the same family; ports are copied as stored, already
  // in network order.
  void Tuple(std::uint16_t which, const sockaddr_storage& src, const sockaddr_storage& dst) {
    const bool v6 = src.ss_family == AF_INET6;
    std::size_t t = Open(which), ip = Open(CTA_TUPLE_IP);
    if (v6) {
      Attr(CTA_IP_V6_SRC, &reinterpret_cast<const sockaddr_in6&>(src).sin6_addr, 16);
      Attr(CTA_IP_V6_DST, &reinterpret_cast<const sockaddr_in6&>(dst).sin6_addr, 16);
    } else {
      Attr(CTA_IP_V4_SRC, &reinterpret_cast<const sockaddr_in&>(src).sin_addr, 4);
      Attr(CTA_IP_V4_DST, &reinterpret_cast<const sockaddr_in&>(dst).sin_addr, 4);
    }
    Close(ip);
    std::size_t p = Open(CTA_TUPLE_PROTO);
    std::uint8_t udp = IPPROTO_UDP;
    Attr(CTA_PROTO_NUM, &udp, 1);
    std::uint16_t sp = v6 ? reinterpret_cast<const sockaddr_in6&>(src).sin6_port
                          : reinterpret_cast<const sockaddr_in&>(src).sin_port;
    std::uint16_t dp = v6 ? reinterpret_cast<const sockaddr_in6&>(dst).sin6_port
                          : reinterpret_cast<const sockaddr_in&>(dst).sin_port;
    Attr(CTA_PROTO_SRC_PORT, &sp, 2);
    Attr(CTA_PROTO_DST_PORT, &dp, 2);
    Close(p);
    Close(t);
  }
  void Finish(std::uint16_t type, std::uint32_t seq) {
    // Runs last because the total length is known just then. It overwrites the front of b, so the
    // caller must have reserved NLMSG_HDRLEN bytes there before adding anything.
    nlmsghdr h{static_cast<std::uint32_t>(b.size()), type, 0, seq, 0};
    std::memcpy(b.data(), &h, sizeof h);
  }
};

// The kernel's answer for an entry first sent from client to orig, now
// delivered to local.
std::vector<std::uint8_t> Entry(std::uint32_t seq, const sockaddr_storage& client, const sockaddr_storage& orig,
                                const sockaddr_storage& local) {
  Msg m;
  m.b.resize(NLMSG_HDRLEN);
  nfgenmsg g{static_cast<std::uint8_t>(client.ss_family), NFNETLINK_V0, 0};
  m.Raw(&g, sizeof g);
  std::uint32_t status = htonl(0x1a);
  // The original tuple keeps the address the client aimed at, while the reply tuple starts at the
  // address that really answers. The two differ when the query was redirected.
  m.Tuple(CTA_TUPLE_ORIG, client, orig);
  m.Tuple(CTA_TUPLE_REPLY, local, client);
  m.Attr(CTA_STATUS, &status, 4);
  m.Finish((NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW, seq);
  return m.b;
}

std::vector<std::uint8_t> Error(std::uint32_t seq, int err) {
  Msg m;
  m.b.resize(NLMSG_HDRLEN);
  nlmsgerr e{};
  // The kernel reports errors as negative errno values; 0 is a plain acknowledgement.
  e.error = -err;
  m.Raw(&e, sizeof e);
  m.Finish(NLMSG_ERROR, seq);
  return m.b;
}

}  // namespace

TEST(QueryOrigin, AQueryIsRedirectedWhenConntrackFirstSawItGoElsewhere) {
  const sockaddr_storage client = Addr("192.168.1.23", 40000), local = Addr("192.168.1.1", 12301);
  const sockaddr_storage client6 = Addr("fd00::23", 40000), local6 = Addr("fd00::1", 12301);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> answer;
    // A reference, so local and local6 are declared before the table and outlive it.
    const sockaddr_storage& local;
    Origin want;
    // ENOENT counts as an outcome, not a failure: no entry means a direct query and err 0. Another
    // errno leaves the origin unknown and is passed on, and an acknowledgement where an entry was
    // due becomes EPROTO.
    int err;
  } cases[] = {
      {"to the router's resolver", Entry(7, client, Addr("192.168.1.1", 53), local), local, Origin::kRedirected, 0},
      {"to an outside resolver", Entry(7, client, Addr("9.9.9.9", 53), local), local, Origin::kRedirected, 0},
      {"to our port on another address", Entry(7, client, Addr("10.0.0.1", 12301), local), local,
       Origin::kRedirected, 0},
      {"straight to our port", Entry(7, client, local, local), local, Origin::kDirect, 0},
      {"IPv6, redirected", Entry(7, client6, Addr("fd00::1", 53), local6), local6, Origin::kRedirected, 0},
      {"IPv6, straight to our port", Entry(7, client6, local6, local6), local6, Origin::kDirect, 0},
      {"not tracked", Error(7, ENOENT), local, Origin::kDirect, 0},
      {"not allowed to ask", Error(7, EPERM), local, Origin::kUnknown, EPERM},
      {"an acknowledgement, not an entry", Error(7, 0), local, Origin::kUnknown, EPROTO},
  };
  for (const Case& c : cases) {
    ConntrackAnswer a = ReadConntrackAnswer(c.answer.data(), c.answer.size(), 7, c.local);
    EXPECT_TRUE(a.ours) << c.name;
    EXPECT_EQ(a.origin, c.want) << c.name;
    EXPECT_EQ(a.err, c.err) << c.name;
  }
  // A late answer to an earlier request is not this one's.
  auto late = Entry(6, client, local, local);
  EXPECT_FALSE(ReadConntrackAnswer(late.data(), late.size(), 7, local).ours);
}

TEST(QueryOrigin, ACutOrDamagedAnswerIsNeverTakenForAnEntry) {
  const sockaddr_storage client = Addr("192.168.1.23", 40000), local = Addr("192.168.1.1", 12301);
  const auto whole = Entry(3, client, Addr("9.9.9.9", 53), local);
  // The header still claims the full length, so a prefix of the message is shorter than it says.
  // Even a cut that leaves both addresses in place must not yield an origin.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    // A copy of its own size, so that a read past n is caught under ASan.
    std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(n));
    ConntrackAnswer a = ReadConntrackAnswer(cut.data(), cut.size(), 3, local);
    EXPECT_EQ(a.origin, Origin::kUnknown) << n;
  }
  // The message's own length agrees, but the original tuple is cut short.
  const std::size_t body = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
  std::uint16_t origLen = 0;
  std::memcpy(&origLen, whole.data() + body, 2);
  // Steps of 4 cut at attribute boundaries. The first cut, at body, leaves no attributes at all.
  for (std::size_t n = body; n < body + origLen; n += 4) {
    std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(n));
    auto len = static_cast<std::uint32_t>(n);
    // The message length is the first field of the header. With it patched to n, the outer length
    // check has nothing to object to, and the cut shows just in the tuple's own length.
    std::memcpy(cut.data(), &len, 4);
    EXPECT_EQ(ReadConntrackAnswer(cut.data(), cut.size(), 3, local).origin, Origin::kUnknown) << n;
  }
  // An answer of the other family has no address of ours.
  const auto v6 = Entry(3, Addr("fd00::23", 1), Addr("fd00::1", 53), Addr("fd00::1", 12301));
  EXPECT_EQ(ReadConntrackAnswer(v6.data(), v6.size(), 3, local).origin, Origin::kUnknown);
}

TEST(QueryOrigin, TheRequestNamesTheReplyTupleAndFitsOrIsNotMade) {
  const sockaddr_storage client = Addr("192.168.1.23", 40000), local = Addr("192.168.1.1", 12301);
  std::uint8_t buf[256];
  std::size_t n = ConntrackRequest(9, client, local, buf, sizeof buf);
  ASSERT_GT(n, NLMSG_HDRLEN);
  nlmsghdr h;
  std::memcpy(&h, buf, sizeof h);
  EXPECT_EQ(h.nlmsg_len, n);
  EXPECT_EQ(h.nlmsg_type, (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET);
  EXPECT_EQ(h.nlmsg_seq, 9u);
  // The reply tuple of an entry runs from us back to the client; its bytes
  // are those the kernel would write for it.
  Msg want;
  want.b.resize(NLMSG_HDRLEN);
  nfgenmsg g{AF_INET, NFNETLINK_V0, 0};
  want.Raw(&g, sizeof g);
  want.Tuple(CTA_TUPLE_REPLY, local, client);
  want.Finish((NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET, 9);
  // Finish writes 0 for the flags, at offset 6 after the 4-byte length and 2-byte type. Copying
  // them over leaves the flags out of the comparison while the other bytes must match.
  std::memcpy(want.b.data() + 6, buf + 6, 2);  // flags
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + n), want.b);

  // A buffer even one byte short gives 0, not a partial request; so do two addresses of different
  // families, below.
  for (std::size_t cap = 0; cap < n; ++cap) EXPECT_EQ(ConntrackRequest(9, client, local, buf, cap), 0u) << cap;
  EXPECT_EQ(ConntrackRequest(9, Addr("fd00::23", 1), local, buf, sizeof buf), 0u);
}

// What recvmsg says about a datagram's destination, on real sockets.
TEST(QueryOrigin, ADatagramSaysWhereItWasDelivered) {
  // qemu-user does not hand IP_ORIGDSTADDR control messages on to the program.
  if (std::getenv("FL_EXEC_PREFIX") != nullptr) GTEST_SKIP() << "needs the kernel's control messages, not an emulator's";
  for (const char* ip : {"127.0.0.1", "::1"}) {
    const bool v6 = ip[0] == ':';
    int rx = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free one; getsockname then stores it in a, which serves both
    // as the target of the send and as the expected destination.
    sockaddr_storage a = Addr(ip, 0);
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(rx, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      ::close(rx);
      continue;  // no IPv6 here
    }
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
    int tx = ::socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Off comes first, on the same socket: without the option no destination arrives with the
    // datagram, and DatagramDst has to return false.
    for (bool asked : {false, true}) {
      int one = asked ? 1 : 0;
      ::setsockopt(rx, v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_RECVORIGDSTADDR : IP_RECVORIGDSTADDR, &one, sizeof one);
      ::sendto(tx, "q", 1, 0, reinterpret_cast<sockaddr*>(&a), len);
      char data[8];
      // Sized for the larger IPv6 address so that it serves both families, and aligned because it
      // is read as cmsghdr structures.
      alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(sockaddr_in6))];
      iovec iov{data, sizeof data};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      // recvmsg replaces this with the length it filled in, so the message header is built anew on
      // each pass.
      m.msg_controllen = sizeof control;
      ASSERT_EQ(::recvmsg(rx, &m, 0), 1) << ip;
      sockaddr_storage dst{};
      EXPECT_EQ(DatagramDst(m, dst), asked) << ip;
      if (asked) {
        EXPECT_EQ(Text(dst), Text(a)) << ip;
      }
    }
    ::close(tx);
    ::close(rx);
  }
}
