#include "launcher/internal/adapters/bridge_methods.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "launcher/internal/adapters/fake_system_testing.h"

namespace kestru::adapters {
namespace {

TEST(BridgeMethods, ArgumentsByPositionAndPowerSavingOnByDefault) {
  auto sys = std::make_shared<FakeSystem>(R"({"power": {"activeScheme": "aaaa",
      "plans": {"aaaa": {"ac": 0}}}})");
  NetAdapter w;
  w.index = 3;
  w.guid = "{3}";
  w.friendlyName = "Wi-Fi";
  w.ifType = iftype::kWiFi;
  w.up = true;
  sys->list = std::vector<NetAdapter>{w};
  nettest::Service net{nettest::ServiceDeps{}};
  bridge::Service s{"net", "", {}};
  AddBridgeMethods(s, net, sys);
  const auto call = [&](const std::string& method, const std::string& args) {
    auto answer = s.methods.at(method)(*bridge::Args::Parse(args));
    return nlohmann::json::parse(*answer->Encode());
  };
  EXPECT_EQ(call("adapters", "[]")["adapters"][0]["power"]["wifiMode"], "off");
  // Second argument absent: turning on, which Wi-Fi needs a mode for.
  EXPECT_EQ(call("setAdapterPowerSaving", R"(["Wi-Fi"])")["message"],
            "mode is needed to turn Wi-Fi power saving on");
  EXPECT_EQ(call("setAdapterPowerSaving", R"(["Wi-Fi", true, "low"])")["previousMode"], "off");
  EXPECT_EQ(call("setAdapterPowerSaving", R"(["Wi-Fi", "false"])")["wifiMode"], "off");
}

}  // namespace
}  // namespace kestru::adapters
