// The translation table on a real kernel, in a network namespace of its own.
// Root only.

#include "Morvane/live/ruleset.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "launcher/internal/nettest/testnet.h"

namespace kestru::morvane::live {
namespace {

namespace testnet = nettest::testnet;

constexpr std::uint16_t kQueue = 11;
constexpr std::uint8_t kTcp = 6;

std::uint32_t loopback() {
  std::uint32_t address = 0;
  inet_pton(AF_INET, "127.0.0.1", &address);
  return address;
}

// A relay that restarted on another port gets the next connection from a
// source port that was redirected before: the entry is replaced, not kept.
TEST(Ruleset, RedirectFromTheSamePortToANewTargetReplacesTheEntry) {
  if (const std::string why = testnet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testnet::Namespace ns("mvrules" + std::to_string(getpid()));
  ASSERT_TRUE(ns.created());
  std::string listing;
  {
    testnet::Enter inside(ns);
    ASSERT_TRUE(inside.ok());
    auto rules = Ruleset::Install(kQueue);
    ASSERT_TRUE(rules) << rules.error();
    const std::uint16_t ports[] = {9000, 9000, 9010};  // the same target again is no change
    for (const std::uint16_t port : ports) {
      SCOPED_TRACE(port);
      const auto added = rules->Redirect(kTcp, 41000, loopback(), port);
      EXPECT_TRUE(added) << added.error();
    }
    ns.Exec({"nft", "list", "map", "ip", kTableName, "targets"}, &listing);
  }
  EXPECT_NE(listing.find("tcp . 41000"), std::string::npos) << listing;
  EXPECT_NE(listing.find("127.0.0.1 . 9010"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("9000"), std::string::npos) << listing;
}

}  // namespace
}  // namespace kestru::morvane::live
