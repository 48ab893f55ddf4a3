// Path MTU through a router whose far link has a smaller MTU: the router's
// kernel answers fragmentation-needed, exactly as a real path does.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "launcher/internal/nettest/path_mtu.h"
#include "launcher/internal/nettest/service.h"
#include "launcher/internal/nettest/testnet.h"

namespace kestru::nettest {
namespace {

using testnet::RoutedPath;

TEST(PathMtuNetns, FindsTheMtuOfTheRoutersFarLink) {
  if (auto why = testnet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    int linkMtu;
    bool targetDropsIcmp;
    std::string tried;  // size+ or size- per try
    int mtu;
    int code;
  };
  const Case cases[] = {
      {"full 1500 path", 1500, false, "1500+", 1500, kOK},
      {"PPPoE-sized link", 1492, false,
       "1500- 1200+ 1350+ 1425+ 1462+ 1481+ 1490+ 1495- 1492+ 1493-", 1492, kOK},
      {"IPv6-minimum-sized link", 1280, false,
       "1500- 1200+ 1350- 1275+ 1312- 1293- 1284- 1279+ 1281- 1280+", 1280, kOK},
      {"target drops ICMP", 1500, true, "", 0, kNoIcmpAnswer},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh path per case: the client's kernel remembers a learnt MTU.
    RoutedPath path("pm" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    ASSERT_EQ(path.Create(), "");
    const std::string mtu = std::to_string(c.linkMtu);
    ASSERT_EQ(path.router().Exec({"ip", "link", "set", "r1", "mtu", mtu}), 0);
    ASSERT_EQ(path.target().Exec({"ip", "link", "set", "t0", "mtu", mtu}), 0);
    if (c.targetDropsIcmp) {
      ASSERT_EQ(path.target().Exec({"nft",
                                    "add table inet quiet; add chain inet quiet in { type "
                                    "filter hook input priority 0; policy accept; }; add "
                                    "rule inet quiet in meta l4proto icmp drop"}),
                0);
    }
    Service s{ServiceDeps{}};
    MTUResult r;
    {
      testnet::Enter inside(path.client());
      ASSERT_TRUE(inside.ok());
      r = PathMTU(s, "", RoutedPath::kTarget);
    }
    std::string tried;
    for (const auto& t : r.tried) {
      if (!tried.empty()) tried += ' ';
      tried += std::to_string(t.size) + (t.ok ? '+' : '-');
    }
    EXPECT_EQ(tried, c.tried);
    EXPECT_EQ(r.mtu, c.mtu);
    EXPECT_EQ(r.result.code, c.code);
    EXPECT_EQ(r.ip, RoutedPath::kTarget);
  }
}

}  // namespace
}  // namespace kestru::nettest
