#include "tools/frontend/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestru::frontend {
namespace {

struct CommandLineCase {
  std::vector<std::string> args;
  bool ok;
  int port = 0;
  std::string root = "/default";
};

class ParseCommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(ParseCommandLineTest, ReadsPortAndRoot) {
  const CommandLineCase& c = GetParam();
  const auto options = ParseCommandLine(c.args, "/default");
  ASSERT_EQ(options.has_value(), c.ok) << (options ? "accepted" : options.error());
  if (!c.ok) return;
  EXPECT_EQ(options->port, c.port);
  EXPECT_EQ(options->root, c.root);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ParseCommandLineTest,
    ::testing::Values(
        CommandLineCase{{}, true}, CommandLineCase{{"--port", "0"}, true, 0},
        CommandLineCase{{"--port", "8123", "--root", "/srv/page"}, true, 8123, "/srv/page"},
        CommandLineCase{{"--root=/srv/page", "--port=65535"}, true, 65535, "/srv/page"},
        CommandLineCase{{"--port", "65536"}, false}, CommandLineCase{{"--port", "-1"}, false},
        CommandLineCase{{"--port", "80x"}, false}, CommandLineCase{{"--port"}, false},
        CommandLineCase{{"--root="}, false}, CommandLineCase{{"--verbose"}, false},
        CommandLineCase{{"page"}, false}));

}  // namespace
}  // namespace kestru::frontend
