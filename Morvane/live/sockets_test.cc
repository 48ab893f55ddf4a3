#include "Morvane/live/sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace kestru::morvane::live {
namespace {

// Two sockets on local port 8080 (0x1F90) of 10.0.0.2: one connected to
// 10.0.0.9:53 (0x0035), one bound to any address and not connected; and one
// on another port.
constexpr const char* kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n"
    "   0: 0200000A:1F90 0900000A:0035 01 00000000:00000000 00:00000000 00000000     0        0 "
    "111 1 0000000000000000 20 4 30 10 -1\n"
    "   1: 00000000:1F90 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 "
    "222 2 0000000000000000 0\n"
    "   2: 0200000A:1F91 0900000A:0035 01 00000000:00000000 00:00000000 00000000     0        0 "
    "333 1 0000000000000000 20 4 30 10 -1\n";

std::uint32_t address(const char* text) {
  in_addr parsed{};
  inet_pton(AF_INET, text, &parsed);
  return parsed.s_addr;
}

TEST(SocketInode, PrefersTheConnectedSocketThenAnUnconnectedOne) {
  struct Case {
    const char* remote;
    std::uint16_t remotePort;
    std::uint16_t localPort;
    std::uint64_t inode;
  };
  const Case cases[] = {
      {"10.0.0.9", 53, 8080, 111},  // exact
      {"10.0.0.7", 99, 8080, 222},  // only the unconnected one fits
      {"10.0.0.9", 53, 8081, 333},
      {"10.0.0.9", 53, 8082, 0},  // nobody on that port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    const SocketKey key{17, address("10.0.0.2"), c.localPort, address(c.remote), c.remotePort};
    EXPECT_EQ(SocketInode(kTable, key), c.inode);
  }
}

TEST(ApplicationId, IsTheBackslashedPathInUtf16WithItsZero) {
  const std::vector<std::uint8_t> id = ApplicationId("/opt/g/game");
  const std::u16string expected = u"\\opt\\g\\game";
  ASSERT_EQ(id.size(), (expected.size() + 1) * 2);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(id[2 * i] | id[2 * i + 1] << 8, expected[i]);
  }
  EXPECT_EQ(id[id.size() - 2] | id.back(), 0);
}

}  // namespace
}  // namespace kestru::morvane::live
