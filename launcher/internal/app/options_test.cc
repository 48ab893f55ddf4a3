#include <vector>

#include <gtest/gtest.h>

#include "launcher/internal/app/options.h"

namespace kestru::app {
namespace {

TEST(LaunchOptionsTest, ParsesCommandLines) {
  struct Case {
    std::vector<std::string_view> args;
    bool verbose;
    std::string load_url;
    bool restarted;
  } cases[] = {
      {{}, false, "", false},
      {{"--LOADURL", "Kestru://Run/Game?X=1"}, false, "Kestru://Run/Game?X=1", false},
      {{"--v"}, true, "", false},
      {{"--Verbose", "--RESTARTED"}, true, "", true},
      {{"--loadurl"}, false, "", false},  // nothing after it: ignored
      {{"a://first", "b://second"}, false, "a://first", false},
      {{"a://first", "b://second", "--loadurl", "c://third"}, false, "c://third", false},
      {{"--loadurl", "c://third", "a://later"}, false, "c://third", false},
      {{"--loadurl", "--verbose"}, false, "--verbose", false},  // the value is taken as written
      {{"plain", "-v", "--unknown"}, false, "", false},
  };
  for (const auto& c : cases) {
    const LaunchOptions opts = ParseLaunchOptions(c.args);
    EXPECT_EQ(opts.Verbose, c.verbose);
    EXPECT_EQ(opts.LoadURL, c.load_url);
    EXPECT_EQ(opts.Restarted, c.restarted);
    EXPECT_EQ(opts.HostVersion, "1.14.2");
  }
}

}  // namespace
}  // namespace kestru::app
