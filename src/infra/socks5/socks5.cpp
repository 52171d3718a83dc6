/*
 * Builds the requests and parses the replies of a SOCKS5 handshake, and converts socket addresses
 * to targets and faults to text. Request and Feed share the phase: Request writes the message for
 * the current phase without changing it, and Feed moves the phase on once a reply is complete. A
 * caller sends Request, feeds reply bytes until kSend, sends again, and goes on until kDone or
 * kFailed. Both end states are final.
 */
#include "infra/socks5/socks5.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "pkg/net/hostport.h"

namespace ferrolane::socks5 {

bool TargetOf(const sockaddr_storage& sa, Target& out) {
  out = Target{};
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    out.atyp = 1;
    std::memcpy(out.addr, &in.sin_addr, 4);
    out.port = ntohs(in.sin_port);
    return true;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    out.port = ntohs(in6.sin6_port);
    // A mapped address keeps its IPv4 bytes in the last four of sixteen, so the proxy is asked for
    // an IPv4 destination.
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      out.atyp = 1;
      std::memcpy(out.addr, in6.sin6_addr.s6_addr + 12, 4);
    } else {
      out.atyp = 4;
      std::memcpy(out.addr, &in6.sin6_addr, 16);
    }
    return true;
  }
  return false;
}

void FormatTarget(const Target& t, char* out, std::size_t cap) {
  // Stays in the output if inet_ntop cannot convert the address.
  char ip[INET6_ADDRSTRLEN] = "?";
  ::inet_ntop(t.atyp == 1 ? AF_INET : AF_INET6, t.addr, ip, sizeof ip);
  FormatHostPort(out, cap, ip, t.port);
}

// code matters only for kConnectFailed, which leaves the first switch; the other faults return
// before it is read.
const char* FaultText(Fault f, std::uint8_t code) {
  switch (f) {
    case Fault::kNone: return "none";
    case Fault::kVersion: return "proxy answered with another protocol version";
    case Fault::kMethodRefused: return "proxy refused the authentication method";
    case Fault::kAuthRefused: return "proxy refused the user name and password";
    case Fault::kAddressType: return "proxy answered with an unknown address type";
    case Fault::kConnectFailed: break;
  }
  switch (code) {
    case 1: return "proxy: general failure";
    case 2: return "proxy: connection not allowed by ruleset";
    case 3: return "proxy: network unreachable";
    case 4: return "proxy: host unreachable";
    case 5: return "proxy: connection refused";
    case 6: return "proxy: TTL expired";
    case 7: return "proxy: command not supported";
    case 8: return "proxy: address type not supported";
    default: return "proxy: unknown failure code";
  }
}

std::size_t Client::Request(std::string_view user, std::string_view pass, const Target& t,
                            std::uint8_t* out) const {
  std::size_t n = 0;
  switch (phase_) {
    case Phase::kMethod:
      out[n++] = 5;
      out[n++] = 1;
      out[n++] = userPass_ ? 2 : 0;
      return n;
    case Phase::kAuth:
      // Lengths travel as one byte; callers refuse longer values beforehand.
      if (user.size() > 255) user = std::string_view(user.data(), 255);
      if (pass.size() > 255) pass = std::string_view(pass.data(), 255);
      out[n++] = 1;
      out[n++] = static_cast<std::uint8_t>(user.size());
      std::memcpy(out + n, user.data(), user.size());
      n += user.size();
      out[n++] = static_cast<std::uint8_t>(pass.size());
      std::memcpy(out + n, pass.data(), pass.size());
      return n + pass.size();
    case Phase::kConnect: {
      out[n++] = 5;
      out[n++] = 1;
      out[n++] = 0;
      out[n++] = t.atyp;
      std::size_t len = t.atyp == 4 ? 16 : 4;
      std::memcpy(out + n, t.addr, len);
      n += len;
      // High byte first: port 443 goes out as 1 and 187.
      out[n++] = static_cast<std::uint8_t>(t.port >> 8);
      out[n++] = static_cast<std::uint8_t>(t.port & 0xFF);
      return n;
    }
    case Phase::kOpen:
    case Phase::kFailed: break;
  }
  return 0;
}

// Takes bytes one at a time, so replies may arrive split anywhere. It returns as soon as one reply
// is complete, with consumed possibly below n; the remaining bytes must be fed again after the
// next request is sent.
Client::Step Client::Feed(const std::uint8_t* in, std::size_t n, std::size_t& consumed) {
  consumed = 0;
  while (consumed < n) {
    if (phase_ == Phase::kOpen) return Step::kDone;
    if (phase_ == Phase::kFailed) return Step::kFailed;
    std::uint8_t b = in[consumed++];
    // at is the index of b in the current reply, and pos_ is already the count including it.
    std::uint16_t at = pos_++;
    switch (phase_) {
      case Phase::kMethod:
        if (at == 0 && b != 5) return Fail(Fault::kVersion);
        if (at == 1) {
          if (b != (userPass_ ? 2 : 0)) return Fail(Fault::kMethodRefused);
          phase_ = userPass_ ? Phase::kAuth : Phase::kConnect;
          pos_ = 0;
          return Step::kSend;
        }
        break;
      case Phase::kAuth:
        if (at == 0 && b != 1) return Fail(Fault::kVersion);
        if (at == 1) {
          if (b != 0) return Fail(Fault::kAuthRefused);
          phase_ = Phase::kConnect;
          pos_ = 0;
          return Step::kSend;
        }
        break;
      case Phase::kConnect:
        // VER REP RSV ATYP ADDR PORT, the address's length set by ATYP.
        if (at == 0 && b != 5) return Fail(Fault::kVersion);
        if (at == 1) {
          // Stored before the check so that code() can tell why CONNECT failed.
          code_ = b;
          if (b != 0) return Fail(Fault::kConnectFailed);
        }
        if (at == 3) {
          if (b == 1) {
            need_ = 4 + 4 + 2;
          } else if (b == 4) {
            need_ = 4 + 16 + 2;
          } else if (b == 3) {
            need_ = 5;  // the name's length byte comes next
          } else {
            return Fail(Fault::kAddressType);
          }
        }
        // Five bytes up to the length, then the name, then two for the port: a length of 9 gives
        // 16.
        if (at == 4 && need_ == 5) need_ = static_cast<std::uint16_t>(5 + b + 2);
        // need_ starts at 2, which pos_ reaches at the second byte, so the lower bound on at
        // prevents an early finish there.
        if (at >= 3 && pos_ == need_) {
          phase_ = Phase::kOpen;
          return Step::kDone;
        }
        break;
      case Phase::kOpen:
      case Phase::kFailed: break;
    }
  }
  // A final phase is seen here only when n is 0, as the loop returns directly otherwise.
  if (phase_ == Phase::kOpen) return Step::kDone;
  if (phase_ == Phase::kFailed) return Step::kFailed;
  return Step::kNeedMore;
}

}  // namespace ferrolane::socks5
