/*
 * Finds out whether a UDP query was redirected to the relay by looking up its connection tracking
 * entry in the kernel. DatagramDst supplies the address the datagram arrived at; AskOrigin passes
 * it with the client's address to ConntrackRequest, sends the result and hands what comes back to
 * ReadConntrackAnswer. Request and answer share the caller's buffer, so the answer overwrites the
 * request. The sequence number ties the two together, so a caller that reuses the socket must give
 * each request a new one.
 */
#include "relay/origin.h"

#include <errno.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace ferrolane::relay {
namespace {

// An nfnetlink message type has the subsystem in its high byte and the message in its low byte.
constexpr std::uint16_t kGet = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET;
// The kernel answers a get with a message of the "new" type, so this is the type to expect in a
// reply.
constexpr std::uint16_t kEntry = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
// Where the attributes start: a 16-byte netlink header and a 4-byte nfgenmsg make 20.
constexpr std::size_t kBody = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));

// Appends netlink attributes; ok turns false once one does not fit.
struct AttrWriter {
  std::uint8_t* p;
  std::size_t cap;
  // Offset from the start of the message, headers included, so at the end it is the message
  // length.
  std::size_t n;
  bool ok = true;

  // The stored length leaves out the padding, but n moves past it: a 1-byte value has length 5 and
  // takes 8 bytes, the last three zeroed. After one failure later calls write nothing, so the
  // caller need check ok only once.
  void Put(std::uint16_t type, const void* v, std::size_t len) {
    const std::size_t total = NLA_HDRLEN + len;
    if (!ok || n + NLA_ALIGN(total) > cap) {
      ok = false;
      return;
    }
    nlattr a{static_cast<std::uint16_t>(total), type};
    std::memcpy(p + n, &a, sizeof a);
    if (len > 0) std::memcpy(p + n + NLA_HDRLEN, v, len);
    std::memset(p + n + total, 0, NLA_ALIGN(total) - total);
    n += NLA_ALIGN(total);
  }
  // Writes a bare header and returns its offset for Close, which sets the length once the children
  // are in place.
  std::size_t Open(std::uint16_t type) {
    std::size_t at = n;
    Put(static_cast<std::uint16_t>(type | NLA_F_NESTED), nullptr, 0);
    return at;
  }
  // The length runs up to the current n, so this must come right after the last child, inner
  // attributes before outer ones. nla_len is the first field, hence the copy to the header's
  // start.
  void Close(std::size_t at) {
    if (!ok) return;
    auto len = static_cast<std::uint16_t>(n - at);
    std::memcpy(p + at, &len, sizeof len);
  }
};

// The value of attribute `type` among the attributes in [p, p + n); false
// when it is absent or the attributes run past their bounds.
bool FindAttr(const std::uint8_t* p, std::size_t n, std::uint16_t type, const std::uint8_t*& v, std::size_t& len) {
  while (n >= NLA_HDRLEN) {
    nlattr a;
    std::memcpy(&a, p, sizeof a);
    // A length below the header size is malformed, and a zero would keep the loop on the same
    // attribute for ever.
    if (a.nla_len < NLA_HDRLEN || a.nla_len > n) return false;
    // The mask removes the nested and byte-order flags, which share the field with the type.
    if ((a.nla_type & NLA_TYPE_MASK) == type) {
      v = p + NLA_HDRLEN;
      len = a.nla_len - NLA_HDRLEN;
      return true;
    }
    std::size_t step = NLA_ALIGN(a.nla_len);
    // The last attribute may lack its padding: with 6 bytes left and a length of 6, step is 8.
    // Subtracting that would wrap the unsigned n.
    if (step >= n) return false;
    p += step;
    n -= step;
  }
  return false;
}

const void* AddrBytes(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr)
                                 : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(a).sin_addr);
}

std::uint16_t PortOf(const sockaddr_storage& a) {  // network order
  return a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                 : reinterpret_cast<const sockaddr_in&>(a).sin_port;
}

}  // namespace

// Compares address and port, not an IPv6 scope or flow label. Families other than AF_INET are
// compared as IPv6.
bool SameAddr(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto& x = reinterpret_cast<const sockaddr_in&>(a);
    auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
}

bool DatagramDst(const msghdr& m, sockaddr_storage& out) {
  // CMSG_NXTHDR wants a non-const header; the messages are only read.
  auto& mh = const_cast<msghdr&>(m);
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
    std::size_t len = 0;
    if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) {
      len = sizeof(sockaddr_in);
    } else if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR) {
      len = sizeof(sockaddr_in6);
    } else {
      continue;
    }
    // A control message too short for the whole address ends the search before anything is copied.
    if (c->cmsg_len < CMSG_LEN(len)) return false;
    out = sockaddr_storage{};
    std::memcpy(&out, CMSG_DATA(c), len);
    return out.ss_family == (len == sizeof(sockaddr_in) ? AF_INET : AF_INET6);
  }
  return false;
}

int OpenConntrack() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return -1;
  // The kernel answers within the send; the limit only guards a lost answer.
  timeval tv{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::size_t ConntrackRequest(std::uint32_t seq, const sockaddr_storage& client, const sockaddr_storage& local,
                             std::uint8_t* out, std::size_t cap) {
  const int family = local.ss_family;
  // The room for both headers is checked here because AttrWriter starts behind them and checks
  // only what it appends.
  if (client.ss_family != family || (family != AF_INET && family != AF_INET6) || cap < kBody) return 0;
  const bool v6 = family == AF_INET6;
  const std::size_t alen = v6 ? 16 : 4;
  AttrWriter w{out, cap, kBody};
  // Redirected or not, the entry's reply tuple runs from our address and
  // port back to the client.
  std::size_t tuple = w.Open(CTA_TUPLE_REPLY);
  std::size_t ip = w.Open(CTA_TUPLE_IP);
  w.Put(v6 ? CTA_IP_V6_SRC : CTA_IP_V4_SRC, AddrBytes(local), alen);
  w.Put(v6 ? CTA_IP_V6_DST : CTA_IP_V4_DST, AddrBytes(client), alen);
  w.Close(ip);
  std::size_t proto = w.Open(CTA_TUPLE_PROTO);
  const std::uint8_t udp = IPPROTO_UDP;
  // Ports stay in network order, as the attributes carry them.
  const std::uint16_t sport = PortOf(local), dport = PortOf(client);
  w.Put(CTA_PROTO_NUM, &udp, 1);
  w.Put(CTA_PROTO_SRC_PORT, &sport, 2);
  w.Put(CTA_PROTO_DST_PORT, &dport, 2);
  w.Close(proto);
  w.Close(tuple);
  // A complete request takes 72 bytes for IPv4 and 96 for IPv6.
  if (!w.ok) return 0;
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(w.n);
  h.nlmsg_type = kGet;
  // Without the dump flag the kernel looks up this one tuple instead of listing the table.
  h.nlmsg_flags = NLM_F_REQUEST;
  h.nlmsg_seq = seq;
  std::memcpy(out, &h, sizeof h);
  nfgenmsg g{};
  g.nfgen_family = static_cast<std::uint8_t>(family);
  g.version = NFNETLINK_V0;
  std::memcpy(out + NLMSG_HDRLEN, &g, sizeof g);
  return w.n;
}

ConntrackAnswer ReadConntrackAnswer(const std::uint8_t* p, std::size_t n, std::uint32_t seq,
                                    const sockaddr_storage& local) {
  ConntrackAnswer r;
  // Starting from "ours" with EPROTO, each early return for a malformed answer reports kUnknown
  // and ends the wait in AskOrigin.
  r.ours = true;
  r.err = EPROTO;
  nlmsghdr h{};
  if (n < sizeof h) return r;
  std::memcpy(&h, p, sizeof h);
  // This also catches an answer cut short by a small buffer, as its header announces more than was
  // received.
  if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > n) return r;
  if (h.nlmsg_seq != seq) {
    r.ours = false;
    return r;
  }
  if (h.nlmsg_type == NLMSG_ERROR) {
    int e = 0;
    if (h.nlmsg_len < NLMSG_HDRLEN + sizeof e) return r;
    std::memcpy(&e, p + NLMSG_HDRLEN, sizeof e);
    // The kernel sends errors as negative errno values. No entry means no redirection is on
    // record, so it counts as direct; a zero is no entry either and stays EPROTO.
    if (e == -ENOENT) {
      r.origin = Origin::kDirect;
      r.err = 0;
    } else if (e < 0) {
      r.err = -e;
    }
    return r;
  }
  const bool v6 = local.ss_family == AF_INET6;
  const std::uint8_t *tuple = nullptr, *ip = nullptr, *proto = nullptr, *addr = nullptr, *port = nullptr;
  std::size_t tl = 0, il = 0, pl = 0, al = 0, ptl = 0;
  // The order matters: each search runs inside the bounds an earlier one found, and the length
  // test keeps the subtraction from wrapping. The original tuple's destination is the one the
  // client chose.
  if (h.nlmsg_type != kEntry || h.nlmsg_len < kBody ||
      !FindAttr(p + kBody, h.nlmsg_len - kBody, CTA_TUPLE_ORIG, tuple, tl) ||
      !FindAttr(tuple, tl, CTA_TUPLE_IP, ip, il) || !FindAttr(tuple, tl, CTA_TUPLE_PROTO, proto, pl) ||
      !FindAttr(ip, il, v6 ? CTA_IP_V6_DST : CTA_IP_V4_DST, addr, al) || al != (v6 ? 16u : 4u) ||
      !FindAttr(proto, pl, CTA_PROTO_DST_PORT, port, ptl) || ptl != 2) {
    return r;
  }
  sockaddr_storage orig{};
  if (v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(orig);
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, addr, 16);
    std::memcpy(&in6.sin6_port, port, 2);
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(orig);
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, addr, 4);
    std::memcpy(&in.sin_port, port, 2);
  }
  r.err = 0;
  // The port counts too: a query to port 53 of our own address that was redirected to another port
  // here is still kRedirected.
  r.origin = SameAddr(orig, local) ? Origin::kDirect : Origin::kRedirected;
  return r;
}

Origin AskOrigin(int nlfd, std::uint32_t seq, const sockaddr_storage& client, const sockaddr_storage& local,
                 std::uint8_t* buf, std::size_t cap, int& err) {
  std::size_t n = ConntrackRequest(seq, client, local, buf, cap);
  if (n == 0) {
    err = EINVAL;
    return Origin::kUnknown;
  }
  // The port id stays zero, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nlfd, buf, n, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    err = errno;
    return Origin::kUnknown;
  }
  // Answers to earlier requests that came too late are passed over.
  for (int i = 0; i < 16; ++i) {
    ssize_t got = ::recv(nlfd, buf, cap, 0);
    if (got < 0) {
      // An interrupted wait uses up one of the 16 rounds, as a late answer does. A receive
      // time-out comes back as EAGAIN and ends in kUnknown.
      if (errno == EINTR) continue;
      err = errno;
      return Origin::kUnknown;
    }
    ConntrackAnswer a = ReadConntrackAnswer(buf, static_cast<std::size_t>(got), seq, local);
    if (!a.ours) continue;
    err = a.err;
    return a.origin;
  }
  err = EPROTO;
  return Origin::kUnknown;
}

}  // namespace ferrolane::relay
