#include "launcher/internal/nettest/pingd_wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestru::nettest {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(PingdWireTest, RequestsOnTheWire) {
  EXPECT_EQ(
      [] {
        auto e = encodeEcho(0x1234);
        return Bytes(e.begin(), e.end());
      }(),
      (Bytes{0xA0, 0xB0, 0x02, 0x00, 0x12, 0x34}));
  EXPECT_EQ(
      [] {
        auto f = encodeForward(kForwardUdp, 0xFFFE, {203, 0, 113, 5});
        return Bytes(f.begin(), f.end());
      }(),
      (Bytes{0xA7, 0x40, 0xFF, 0xFE, 203, 0, 113, 5}));
}

TEST(PingdWireTest, ParseReplyTakesOnlyWhatTheConnectionsModeExpects) {
  // A long forward reply: kind, id at 2, RTT in microseconds at 8.
  const Bytes longIcmp = {0xA3, 0x40, 0x01, 0x02, 1, 2, 3, 4, 0x00, 0x01, 0xE2, 0x40, 0, 0, 0, 0};
  // A short one: kind − 1, id at 2, whole milliseconds at 6.
  const Bytes shortUdp = {0xA6, 0x40, 0x00, 0x09, 0, 0, 0x01, 0x2C, 1, 2, 3, 4};
  const Bytes echo = {0xA0, 0xB0, 0x02, 0x00, 0xAB, 0xCD};
  Bytes longPadded = longIcmp;
  longPadded.resize(200, 0xEE);
  // The id and RTT fields of a reply whose extra bytes lie past the 64 read.
  struct Case {
    const char* name;
    Bytes datagram;
    std::uint8_t kind;
    std::optional<std::pair<std::uint16_t, double>> expected;
  } cases[] = {
      {"echo", echo, kPlainEcho, std::pair{0xABCD, 0.0}},
      {"echo, only byte 0 and the id matter", {0xA0, 9, 9, 9, 0, 7}, kPlainEcho, std::pair{7, 0.0}},
      {"echo too short", {0xA0, 0xB0, 0x02, 0x00, 0xAB}, kPlainEcho, std::nullopt},
      {"echo reply on a forward connection", echo, kForwardIcmp, std::nullopt},
      {"long icmp", longIcmp, kForwardIcmp, std::pair{0x0102, 123.456}},
      {"long reply longer than what is read", longPadded, kForwardIcmp, std::pair{0x0102, 123.456}},
      {"long reply one byte short", Bytes(longIcmp.begin(), longIcmp.end() - 1), kForwardIcmp,
       std::nullopt},
      {"long icmp reply on a udp connection", longIcmp, kForwardUdp, std::nullopt},
      {"long icmp reply on an echo connection", longIcmp, kPlainEcho, std::nullopt},
      {"short udp", shortUdp, kForwardUdp, std::pair{9, 300.0}},
      {"short reply one byte short", Bytes(shortUdp.begin(), shortUdp.end() - 1), kForwardUdp,
       std::nullopt},
      {"short udp reply on an icmp connection", shortUdp, kForwardIcmp, std::nullopt},
      {"empty", {}, kForwardIcmp, std::nullopt},
      {"empty on echo", {}, kPlainEcho, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parseReply(c.datagram, c.kind);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->id, c.expected->first);
    EXPECT_DOUBLE_EQ(parsed->relayRttMs, c.expected->second);
  }
}

TEST(PingdWireTest, ShortFormOfAKindAtTheBottomOfTheByteDoesNotWrapIntoAnotherKind) {
  // Kind 0x00 is plain echo; a forward datagram whose byte 0 is 0xFF must
  // never be read as the short form of anything on an echo connection.
  const Bytes stray = {0xFF, 0x40, 0, 1, 0, 0, 0, 5, 1, 2, 3, 4, 0, 0, 0, 0};
  EXPECT_FALSE(parseReply(stray, kPlainEcho).has_value());
}

}  // namespace
}  // namespace kestru::nettest
