/*
 * Tests DNS message handling on hand-written bytes. Frame tests feed NextFrame a stream of
 * length-prefixed messages, cut or joined at chosen points, and step through it by the length it
 * returns. Message tests read the name and UDP size limit out of a query, then check byte for byte
 * the answers built from it.
 */
#include "relay/dns_wire.h"

#include <gtest/gtest.h>

#include <string>

using namespace ferrolane::relay::dns;
using namespace std::string_literals;

namespace {

// The pointer is valid just as long as the string; a temporary passed in a call lives until that
// call's statement ends.
const std::uint8_t* U(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// ID 0xbeef, RD, one question for Example.ORG A IN.
const std::string kQuery = "\xbe\xef\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"s + "\x07" "Example\x03ORG\x00"s + "\x00\x01\x00\x01"s;
// The same with an EDNS OPT record offering 1232 bytes.
const std::string kEdnsQuery = "\xbe\xef\x01\x00\x00\x01\x00\x00\x00\x00\x00\x01"s + "\x07" "Example\x03ORG\x00"s +
                               "\x00\x01\x00\x01"s + "\x00\x00\x29\x04\xd0\x00\x00\x00\x00\x00\x00"s;

// The prefix is the size in two bytes, high byte first: the 29 bytes of kQuery get 0x00 0x1d.
// Sizes above 65535 do not fit.
std::string Framed(const std::string& m) { return std::string{static_cast<char>(m.size() >> 8), static_cast<char>(m.size() & 0xFF)} + m; }

}  // namespace

TEST(DnsFrame, AMessageSplitAcrossReadsIsWholeOnlyAtItsLastByte) {
  const std::string stream = Framed(kQuery);
  // Starts at 0 so that a missing or half-read length prefix is covered as well as a partial body.
  for (std::size_t have = 0; have < stream.size(); ++have) {
    std::size_t len = 0;
    EXPECT_EQ(NextFrame(U(stream), have, 4096, len), Frame::kIncomplete) << have;
  }
  std::size_t len = 0;
  ASSERT_EQ(NextFrame(U(stream), stream.size(), 4096, len), Frame::kComplete);
  EXPECT_EQ(std::string(stream, 2, len), kQuery);
}

TEST(DnsFrame, TwoAnswersInOneReadComeOutOneAfterTheOther) {
  const std::string a = "first answer", b = "second";
  const std::string stream = Framed(a) + Framed(b) + "\x00"s;  // and a byte of a third
  std::size_t len = 0;
  ASSERT_EQ(NextFrame(U(stream), stream.size(), 4096, len), Frame::kComplete);
  EXPECT_EQ(stream.substr(2, len), a);
  // len excludes the two prefix bytes, so the next frame starts at 2 + 12 = 14.
  std::size_t at = 2 + len;
  ASSERT_EQ(NextFrame(U(stream) + at, stream.size() - at, 4096, len), Frame::kComplete);
  EXPECT_EQ(stream.substr(at + 2, len), b);
  at += 2 + len;
  EXPECT_EQ(NextFrame(U(stream) + at, stream.size() - at, 4096, len), Frame::kIncomplete);
}

TEST(DnsFrame, AnOversizeAnswerIsKnownFromItsLengthAlone) {
  std::size_t len = 0;
  // 0x1001 is 4097, one over the limit; 0x1000 is exactly 4096 and still allowed, so it just waits
  // for its body.
  EXPECT_EQ(NextFrame(U("\x10\x01"s), 2, 4096, len), Frame::kOversize);
  EXPECT_EQ(NextFrame(U("\x10\x00"s), 2, 4096, len), Frame::kIncomplete);
}

TEST(DnsMessage, NameAndClientLimitOfAQuery) {
  char name[256];
  ASSERT_TRUE(QueryName(U(kQuery), kQuery.size(), name, sizeof name));
  EXPECT_STREQ(name, "example.org");
  // Without an OPT record the limit is 512; with one it is the size offered there, 0x04d0 = 1232.
  EXPECT_EQ(UdpLimit(U(kQuery), kQuery.size()), 512u);
  EXPECT_EQ(UdpLimit(U(kEdnsQuery), kEdnsQuery.size()), 1232u);

  // Each entry damages kQuery in one place. Cutting at 16 leaves 3 of the 7 characters of the
  // first label.
  struct {
    const char* what;
    std::string msg;
  } bad[] = {
      {"an answer", "\xbe\xef\x81\x80"s + kQuery.substr(4)},
      {"no question", kQuery.substr(0, 4) + "\x00\x00"s + kQuery.substr(6)},
      {"a label running past the end", kQuery.substr(0, 16)},
      {"a compression pointer", kQuery.substr(0, 12) + "\xc0\x0c\x00\x01\x00\x01"s},
  };
  for (auto& b : bad) EXPECT_FALSE(QueryName(U(b.msg), b.msg.size(), name, sizeof name)) << b.what;
}

TEST(DnsMessage, MadeUpAnswersKeepIdAndQuestion) {
  std::uint8_t out[600];
  std::size_t n = Answer(U(kQuery), kQuery.size(), kServFail, false, out, sizeof out);
  std::string got(reinterpret_cast<char*>(out), n);
  // 0x8182 marks an answer with recursion desired and available and code 2, server failure. In the
  // truncated answer below, 0x8380 adds the truncation bit and has code 0.
  EXPECT_EQ(got, "\xbe\xef\x81\x82\x00\x01\x00\x00\x00\x00\x00\x00"s + kQuery.substr(12));

  n = Answer(U(kEdnsQuery), kEdnsQuery.size(), 0, true, out, sizeof out);
  got.assign(reinterpret_cast<char*>(out), n);
  // Truncated, no error, and the OPT record left out.
  EXPECT_EQ(got, "\xbe\xef\x83\x80\x00\x01\x00\x00\x00\x00\x00\x00"s + kQuery.substr(12));

  // A query whose question cannot be read still gets its ID back.
  const std::string junk = kQuery.substr(0, 14);
  n = Answer(U(junk), junk.size(), kServFail, false, out, sizeof out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), "\xbe\xef\x81\x82\x00\x00\x00\x00\x00\x00\x00\x00"s);
}
