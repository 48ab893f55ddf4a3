#include <gtest/gtest.h>

#include "launcher/internal/app/device_id.h"

namespace kestru::app {
namespace {

class FakeAdapters : public AdapterSource {
 public:
  std::expected<std::vector<Adapter>, std::string> result;
  std::expected<std::vector<Adapter>, std::string> List() const override { return result; }
};

Adapter Make(std::uint32_t index, std::uint8_t last, int type, std::string description,
             bool unicast = true) {
  return Adapter{index, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, last}, type, std::move(description), unicast};
}

TEST(DeviceIdTest, ChoosesThePhysicalAdapterWithTheSmallestIndex) {
  struct Case {
    std::vector<Adapter> adapters;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{Make(3, 0xff, kAdapterEthernet, "eth0 e1000e")}, "00:1a:2b:3c:4d:ff"},
      {{Make(5, 1, kAdapterWireless, "wlan0 iwlwifi"), Make(2, 2, kAdapterEthernet, "eth0 igb")},
       "00:1a:2b:3c:4d:02"},
      {{Make(1, 1, kAdapterEthernet, "docker0 Virtual bridge"),
        Make(2, 2, kAdapterEthernet, "Hyper-V adapter"), Make(3, 3, kAdapterEthernet, "VMware nic"),
        Make(4, 4, kAdapterEthernet, "TAP-Windows"), Make(5, 5, 24, "lo"),
        Make(6, 6, kAdapterEthernet, "eth1 no address", false), Make(9, 9, kAdapterEthernet, "eth2")},
       "00:1a:2b:3c:4d:09"},
      {{Adapter{1, {1, 2, 3, 4, 5, 6, 7, 8}, kAdapterEthernet, "long hw", true}}, ""},
      {{Make(4, 1, kAdapterEthernet, "first"), Make(4, 2, kAdapterEthernet, "second")},
       "00:1a:2b:3c:4d:01"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChosenHardwareAddress(c.adapters), c.want);
}

TEST(DeviceIdTest, HashesTheAddressOrTheEmptyText) {
  FakeAdapters fake;
  fake.result = std::vector<Adapter>{};
  EXPECT_EQ(FallbackDeviceID(fake),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  fake.result = std::vector<Adapter>{Make(1, 0xff, kAdapterEthernet, "eth0")};
  EXPECT_EQ(FallbackDeviceID(fake), Sha256Hex("00:1a:2b:3c:4d:ff"));
  fake.result = std::unexpected("no permission");
  EXPECT_EQ(FallbackDeviceID(fake), "");
}

TEST(DeviceIdTest, SystemListingGivesADigest) {
  SystemAdapters system;
  ASSERT_TRUE(system.List());
  EXPECT_EQ(FallbackDeviceID(system).size(), 64u);
}

}  // namespace
}  // namespace kestru::app
