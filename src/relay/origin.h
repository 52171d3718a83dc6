// Where a DNS query was first sent. A query the firewall redirects reaches
// the relay's port with its destination rewritten: the datagram itself,
// IP_ORIGDSTADDR included (despite its name, it is the rewritten address),
// looks exactly like one a host sent to the port directly. Only the
// connection tracking entry still holds the destination the client chose,
// so it is asked over netlink, as SO_ORIGINAL_DST asks it for TCP.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace ferrolane::relay {

bool SameAddr(const sockaddr_storage& a, const sockaddr_storage& b);

// The address and port a datagram was delivered to, from the control
// messages of recvmsg on a socket with IP_RECVORIGDSTADDR or
// IPV6_RECVORIGDSTADDR set. False when they do not say.
bool DatagramDst(const msghdr& m, sockaddr_storage& out);

enum class Origin : std::uint8_t {
  kRedirected,  // first sent elsewhere, then redirected to us
  kDirect,      // sent to our port itself, or not tracked at all
  kUnknown,     // conntrack could not be asked or gave no usable answer
};

// A NETLINK_NETFILTER socket for Ask; -1 with errno set on failure.
int OpenConntrack();

// Asks conntrack about the UDP datagram from `client` to `local` (our
// address and port, from DatagramDst), numbering the request seq. buf (cap
// bytes) holds the exchange. err is set for kUnknown.
Origin AskOrigin(int nlfd, std::uint32_t seq, const sockaddr_storage& client, const sockaddr_storage& local,
                 std::uint8_t* buf, std::size_t cap, int& err);

// The exchange's two halves, apart from the socket.
// The request for the entry whose reply tuple is local -> client; its
// length, 0 when it does not fit or the addresses differ in family.
std::size_t ConntrackRequest(std::uint32_t seq, const sockaddr_storage& client, const sockaddr_storage& local,
                             std::uint8_t* out, std::size_t cap);

struct ConntrackAnswer {
  bool ours = false;  // answers request seq; otherwise a late answer to an earlier one
  Origin origin = Origin::kUnknown;
  int err = 0;
};

// Reads one answer: redirected when the entry's original destination is not
// `local` (the test SO_ORIGINAL_DST callers make for TCP), direct when it is
// or when there is no entry.
ConntrackAnswer ReadConntrackAnswer(const std::uint8_t* p, std::size_t n, std::uint32_t seq,
                                    const sockaddr_storage& local);

}  // namespace ferrolane::relay
