#include "launcher/internal/controller/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestru::controller {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(CommandLineTest, EscapeArgQuotesOnlyWhenNeeded) {
  struct Case {
    std::string arg, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {R"(C:\lqnc\lqnc.exe)", R"(C:\lqnc\lqnc.exe)"},
      {R"(C:\Program Files\lqnc\lqnc.exe)", R"("C:\Program Files\lqnc\lqnc.exe")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(dir with space\)", R"("dir with space\\")"},
      {R"(trailing\)", R"(trailing\)"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeArg(c.arg), c.want) << c.arg;
}

TEST(CommandLineTest, SplitFollowsWindowsRules) {
  EXPECT_THAT(SplitCommandLine(R"(a b  c)"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(SplitCommandLine(" \t lead and trail \t "), ElementsAre("lead", "and", "trail"));
  EXPECT_THAT(SplitCommandLine(R"("a b" c)"), ElementsAre("a b", "c"));
  EXPECT_THAT(SplitCommandLine(R"(a\\b c\)"), ElementsAre(R"(a\\b)", R"(c\)"));
  EXPECT_THAT(SplitCommandLine(R"(a\\"b c" d)"), ElementsAre(R"(a\b c)", "d"));
  EXPECT_THAT(SplitCommandLine(R"(a\\\"b c)"), ElementsAre(R"(a\"b)", "c"));
  EXPECT_THAT(SplitCommandLine(R"("" x "")"), ElementsAre("", "x", ""));
  EXPECT_THAT(SplitCommandLine(R"("a""b" c)"), ElementsAre(R"(a"b)", "c"));
  EXPECT_THAT(SplitCommandLine(R"(ab"c d"ef g)"), ElementsAre("abc def", "g"));
  EXPECT_THAT(SplitCommandLine(R"("unterminated quote)"), ElementsAre("unterminated quote"));
  EXPECT_THAT(SplitCommandLine(""), ElementsAre());
}

TEST(CommandLineTest, SplitGivesBackEveryEscapedArgument) {
  const std::vector<std::string> args = {
      "",     "x",      "two words", R"(back\slash)", R"(ends\)",      R"(ends space\ )",
      R"(")", R"(\")",  R"(\\")",    R"(a \" b)",     "tab\tin",       R"(C:\Program Files\)",
      "-l=3", R"("q")", "\\\\",      "é ü",           R"(x\\"y"\\ z)",
  };
  std::string line;
  for (const auto& a : args) line += EscapeArg(a) + " ";
  EXPECT_THAT(SplitCommandLine(line), ElementsAreArray(args));
}

TEST(CommandLineTest, VerboseAddsLogLevelOnce) {
  struct Case {
    std::string args;
    bool verbose;
    std::string want;
  };
  const Case cases[] = {
      {"", false, ""},
      {"", true, "-l=3"},
      {"-x", true, "-x -l=3"},
      {"-l=3 -x", true, "-l=3 -x"},
      {"-x -l=3", true, "-x -l=3"},
      // Only appending trims; arguments used as configured keep their blanks.
      {"  -x  ", false, "  -x  "},
      {"  -x  ", true, "-x   -l=3"},
      {" -l=3 ", true, " -l=3 "},
  };
  for (const auto& c : cases) EXPECT_EQ(EffectiveArgs(c.args, c.verbose), c.want) << c.args;
}

TEST(CommandLineTest, JoinQuotesTheProgramAndTrims) {
  EXPECT_EQ(JoinCommandLine(R"(C:\Program Files\lqnc\lqnc.exe)", "-l=3"),
            R"("C:\Program Files\lqnc\lqnc.exe" -l=3)");
  EXPECT_EQ(JoinCommandLine("/opt/lqnc/lqnc", ""), "/opt/lqnc/lqnc");
  EXPECT_EQ(JoinCommandLine("/opt/lqnc/lqnc", EffectiveArgs("", true)), "/opt/lqnc/lqnc -l=3");
  EXPECT_EQ(JoinCommandLine("/opt/lqnc/lqnc", EffectiveArgs(" -x ", false)), "/opt/lqnc/lqnc  -x");
  EXPECT_THAT(SplitCommandLine(JoinCommandLine("/dir with space/lqnc", R"(-a "b c")")),
              ElementsAre("/dir with space/lqnc", "-a", "b c"));
}

}  // namespace
}  // namespace kestru::controller
