#include "launcher/internal/adapters/simulation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace kestru::adapters {
namespace {

TEST(Simulation, EmptyAndBrokenFixturesGiveTheEmptySystem) {
  const std::string dir = ::testing::TempDir();
  const std::string bad = dir + "/adapters_sim_bad.json";
  std::ofstream(bad) << R"({"registry": [1, 2], "wfp": 7, "power": {"plans": {"x": 3}}, )";
  const Simulation sims[] = {Simulation::FromFile(""), Simulation::FromFile(bad),
                             Simulation::FromFile(dir + "/adapters_sim_missing.json"),
                             Simulation::FromText("[]")};
  for (const auto& s : sims) {
    EXPECT_FALSE(s.subkeys("SYSTEM"));
    EXPECT_FALSE(s.activeScheme());
    EXPECT_FALSE(s.onBattery());
  }
  EXPECT_EQ(sims[0].loadError(), "");
  EXPECT_NE(sims[1].loadError().find("adapters_sim_bad.json"), std::string::npos);
  EXPECT_NE(sims[2].loadError(), "");
  std::remove(bad.c_str());

  Simulation none;
  EXPECT_EQ(none.wfpOpen().error().text, "the filtering platform is not available on this system");
}

TEST(Simulation, RegistryIgnoresCaseAndOddValues) {
  Simulation s = Simulation::FromText(R"({"registry": {
    "\\A\\B\\0001\\": {"Text": "t", "Num": 7, "Bad": {"error": 5}, "Neg": -1, "List": [1],
                       "Flag": true},
    "a\\b\\0002": 3, "A\\C": {}}})");
  EXPECT_EQ(s.subkeys("a\\B").value(), (std::vector<std::string>{"0001", "0002"}));
  EXPECT_EQ(s.subkeys("A").value(), (std::vector<std::string>{"B", "C"}));
  EXPECT_TRUE(s.keyExists("a\\b\\0002"));
  EXPECT_EQ(s.stringValue("A\\B\\0001", "text").value(), "t");
  EXPECT_EQ(s.dwordValue("A\\B\\0001", "NUM").value(), 7u);
  EXPECT_EQ(s.dwordValue("A\\B\\0001", "Bad").error().status, 5u);
  EXPECT_TRUE(s.dwordValue("A\\B\\0001", "Neg").error().notFound());
  EXPECT_TRUE(s.stringValue("A\\B\\0001", "Flag").error().notFound());
  EXPECT_FALSE(s.stringValue("A\\B\\0001", "Num").error().notFound());  // wrong type
  EXPECT_TRUE(s.stringValue("A\\X", "Text").error().notFound());
}

TEST(Simulation, WritesStayInItsOwnState) {
  Simulation s = Simulation::FromText(R"({"power": {"activeScheme": "{AAAA}",
      "plans": {"aaaa": {"ac": 1}}}})");
  EXPECT_EQ(s.readWiFiIndex("{aaaa}", false).value(), 1u);
  EXPECT_FALSE(s.readWiFiIndex("{aaaa}", true));
  EXPECT_EQ(s.writeWiFiIndex("AAAA", true, 3), 0u);
  EXPECT_EQ(s.readWiFiIndex("aaaa", true).value(), 3u);
  EXPECT_EQ(s.writeWiFiIndex("bbbb", true, 3), 2u);
  EXPECT_EQ(s.setActiveScheme("bbbb"), 2u);
  ASSERT_TRUE(s.startProgram("C:\\x.exe", {"a"}));
  EXPECT_EQ(s.started(), (std::vector<StartedProgram>{{"C:\\x.exe", {"a"}}}));
}

// Two inventories may list callouts at once (the page's refresh and a power
// change); each enumeration walks the whole list on its own.
TEST(Simulation, EnumerationsDoNotShareACursor) {
  Simulation s = Simulation::FromText(R"({"wfp": {"providers": {}, "callouts": [
      {"name": "a"}, {"name": "b"}, {"name": "c"}]}})");
  const auto names = [](const std::vector<WfpCallout>& list) {
    std::string out;
    for (const auto& c : list) out += c.displayName;
    return out;
  };
  const auto a = s.wfpCreateEnum().value();
  const std::string first = names(s.wfpEnum(a, 2).value());
  const auto b = s.wfpCreateEnum().value();
  const std::string other = names(s.wfpEnum(b, 10).value());
  const std::string rest = names(s.wfpEnum(a, 10).value());
  EXPECT_EQ(first + rest, "abc");
  EXPECT_EQ(other, "abc");
  s.wfpDestroyEnum(a);
  s.wfpDestroyEnum(b);
  EXPECT_EQ(s.openHandles(), 0);
}

}  // namespace
}  // namespace kestru::adapters
