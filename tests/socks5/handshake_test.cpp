/*
 * Plays scripted proxy replies into the SOCKS5 client and compares the bytes it wants sent,
 * without a socket. Play drives one handshake: it sends a request, feeds reply bytes, sends again
 * on kSend and stops at kDone, kFailed or the end of the script. Small chunks split a reply
 * between calls, so the client has to remember where it was. The last test checks address
 * conversion on its own.
 */
#include "infra/socks5/socks5.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ferrolane::socks5;
using namespace std::string_literals;

namespace {

Target V4(const char* ip, std::uint16_t port) {
  sockaddr_storage ss{};
  auto& in = reinterpret_cast<sockaddr_in&>(ss);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &in.sin_addr);
  Target t;
  TargetOf(ss, t);
  return t;
}

struct Outcome {
  std::string sent;      // every request, in order
  Client::Step last{};   // the step the replies ended on
  std::string leftover;  // reply bytes the handshake did not consume
  Fault fault{};
  std::uint8_t code = 0;
};

// Plays the proxy's reply stream into a client in chunks of at most `chunk`
// bytes, answering each kSend with the next request, as a socket loop would.
Outcome Play(bool userPass, const std::string& replies, std::size_t chunk, const Target& t = V4("10.1.2.3", 443)) {
  Client c(userPass);
  Outcome o;
  std::uint8_t req[kMaxRequest];
  // The arguments are the same on every call; the client's own progress decides which message is
  // written, and the returned length says how much of req to keep.
  auto send = [&] { o.sent.append(reinterpret_cast<char*>(req), c.Request("user", "secret", t, req)); };
  send();
  std::size_t off = 0;
  o.last = Client::Step::kNeedMore;
  while (off < replies.size()) {
    std::size_t n = std::min(chunk, replies.size() - off);
    auto* p = reinterpret_cast<const std::uint8_t*>(replies.data() + off);
    std::size_t used = 0;
    o.last = c.Feed(p, n, used);
    if (o.last == Client::Step::kSend) {
      send();
      // Only the consumed bytes are skipped. With a chunk of 100 the replies arrive together, and
      // what follows the method reply has to be fed again after the next request.
      off += used;
      continue;
    }
    off += used;
    if (o.last == Client::Step::kDone || o.last == Client::Step::kFailed) {
      o.leftover = replies.substr(off);
      break;
    }
  }
  o.fault = c.fault();
  o.code = c.code();
  return o;
}

const std::string kMethodUP = "\x05\x02"s;
// The s suffix keeps the zero byte; as a plain C string this would end after its first byte.
const std::string kAuthOK = "\x01\x00"s;
const std::string kConnectOK4 = "\x05\x00\x00\x01\x7f\x00\x00\x01\x10\x00"s;

}  // namespace

TEST(Socks5, SpeaksTheHandshakeByteForByteWhateverTheReadSizes) {
  const std::string want = "\x05\x01\x02"s + "\x01\x04user\x06secret"s + "\x05\x01\x00\x01\x0a\x01\x02\x03\x01\xbb"s;
  const std::string replies = kMethodUP + kAuthOK + kConnectOK4 + "tunnel data"s;
  for (std::size_t chunk : {1, 2, 3, 7, 100}) {
    Outcome o = Play(true, replies, chunk);
    EXPECT_EQ(o.sent, want) << chunk;
    EXPECT_EQ(o.last, Client::Step::kDone) << chunk;
    // Bytes after the reply belong to the tunnel and must not be swallowed.
    if (chunk >= 11) {
      EXPECT_EQ(o.leftover, "tunnel data") << chunk;
    }
  }
}

TEST(Socks5, AnIPv6DestinationIsAskedForWithAddressType4) {
  sockaddr_storage ss{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(8443);
  ::inet_pton(AF_INET6, "2001:db8::1:2", &in6.sin6_addr);
  Target t;
  ASSERT_TRUE(TargetOf(ss, t));
  Outcome o = Play(false, "\x05\x00"s + kConnectOK4, 1, t);
  const std::string addr = "\x20\x01\x0d\xb8"s + std::string(8, '\0') + "\x00\x01\x00\x02"s;
  // 0x20fb is port 8443. The scripted reply carries an IPv4 address, which need not match the type
  // asked for.
  EXPECT_EQ(o.sent, "\x05\x01\x00"s + "\x05\x01\x00\x04"s + addr + "\x20\xfb"s);
  EXPECT_EQ(o.last, Client::Step::kDone);
}

TEST(Socks5, NoAuthenticationWhenNoCredentials) {
  // Play passes credentials regardless, so this also shows that they stay out of the bytes sent.
  Outcome o = Play(false, "\x05\x00"s + kConnectOK4, 1);
  EXPECT_EQ(o.sent, "\x05\x01\x00"s + "\x05\x01\x00\x01\x0a\x01\x02\x03\x01\xbb"s);
  EXPECT_EQ(o.last, Client::Step::kDone);
}

TEST(Socks5, ConnectRepliesOfEveryAddressTypeEndWhereTheyShould) {
  const std::string v6 = "\x05\x00\x00\x04"s + std::string(16, '\x01') + "\x00\x50"s;
  // The literal is split because e is a hex digit: joined, the \x0b escape would run on into the
  // name. 0x0b is 11, the length of example.org.
  const std::string name = "\x05\x00\x00\x03\x0b"s + "example.org\x00\x50"s;
  for (const std::string& reply : {kConnectOK4, v6, name}) {
    for (std::size_t chunk : {1, 5, 64}) {
      Outcome o = Play(true, kMethodUP + kAuthOK + reply + "X"s, chunk);
      EXPECT_EQ(o.last, Client::Step::kDone);
      if (chunk == 64) {
        // The X directly after the reply shows that its end was found exactly: one byte too many
        // and it would be gone.
        EXPECT_EQ(o.leftover, "X");
      }
    }
  }
}

TEST(Socks5, EachRefusalIsAFaultOfItsOwn) {
  struct Case {
    const char* what;
    std::string replies;
    Fault fault;
    std::uint8_t code;
  } cases[] = {
      {"method reply of version 4", "\x04\x02"s, Fault::kVersion, 0},
      {"no acceptable method", "\x05\xff"s, Fault::kMethodRefused, 0},
      {"no authentication chosen", "\x05\x00"s, Fault::kMethodRefused, 0},
      {"credentials refused", kMethodUP + "\x01\x01"s, Fault::kAuthRefused, 0},
      {"auth reply of another version", kMethodUP + "\x05\x00"s, Fault::kVersion, 0},
      {"connect reply of version 4", kMethodUP + kAuthOK + "\x04\x00"s, Fault::kVersion, 0},
      {"unknown address type", kMethodUP + kAuthOK + "\x05\x00\x00\x09"s, Fault::kAddressType, 0},
  };
  for (auto& c : cases) {
    // The client offers only method 2 here, so a proxy choosing 0 is refused as well.
    Outcome o = Play(true, c.replies, 1);
    EXPECT_EQ(o.last, Client::Step::kFailed) << c.what;
    EXPECT_EQ(o.fault, c.fault) << c.what;
  }
  // Every failure code of a CONNECT reply is kept and named.
  for (std::uint8_t code = 1; code <= 9; ++code) {
    // The reply stops before its address, so the code must be reported without waiting for the
    // rest. Code 9 is beyond those the standard assigns and still needs a text.
    Outcome o = Play(true, kMethodUP + kAuthOK + "\x05"s + static_cast<char>(code) + "\x00\x01"s, 1);
    EXPECT_EQ(o.fault, Fault::kConnectFailed);
    EXPECT_EQ(o.code, code);
    EXPECT_STRNE(FaultText(o.fault, o.code), "");
  }
  EXPECT_STREQ(FaultText(Fault::kConnectFailed, 5), "proxy: connection refused");
}

TEST(Socks5, AnIncompleteReplyWaitsForMore) {
  // One cut inside each of the three replies: method, credentials and CONNECT.
  for (const std::string& part : {"\x05"s, kMethodUP + "\x01"s, kMethodUP + kAuthOK + "\x05\x00\x00\x01\x7f"s}) {
    EXPECT_EQ(Play(true, part, 1).last, Client::Step::kNeedMore);
  }
}

TEST(Socks5, TargetsFromSocketAddresses) {
  sockaddr_storage ss{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(53);
  char text[64];
  Target t;

  ::inet_pton(AF_INET6, "::ffff:192.0.2.7", &in6.sin6_addr);
  ASSERT_TRUE(TargetOf(ss, t));
  EXPECT_EQ(t.atyp, 1);  // a mapped address goes out as IPv4
  FormatTarget(t, text, sizeof text);
  EXPECT_STREQ(text, "192.0.2.7:53");

  ::inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr);
  ASSERT_TRUE(TargetOf(ss, t));
  EXPECT_EQ(t.atyp, 4);
  FormatTarget(t, text, sizeof text);
  EXPECT_STREQ(text, "[2001:db8::1]:53");

  // Only the family changes and the valid IPv6 bytes stay, so the family alone must cause the
  // refusal.
  ss.ss_family = AF_UNIX;
  EXPECT_FALSE(TargetOf(ss, t));
}
