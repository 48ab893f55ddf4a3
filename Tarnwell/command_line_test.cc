#include "Tarnwell/command_line.h"

#include <gtest/gtest.h>

#include <string>

namespace kestru::tarnwell {
namespace {

struct Case {
  const char* name;
  std::string line;
  char separator;
  CommandWords want;
};

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, SelectsCommandAndSilence) {
  const Case& c = GetParam();
  EXPECT_EQ(ParseCommandLine(c.line, c.separator), c.want) << c.line;
}

const std::string kLong(100000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Words, CommandLineTest,
    ::testing::Values(
        Case{"Empty", "", '\\', {}}, Case{"ProgramOnly", "C:\\Tools\\tarnwell.exe", '\\', {}},
        Case{"Install", "C:\\Tools\\tarnwell.exe install", '\\', {Command::kInstall}},
        Case{"Uninstall", "C:\\Tools\\tarnwell.exe uninstall", '\\', {Command::kUninstall}},
        Case{"Diagnose", "C:\\Tools\\tarnwell.exe diagnose", '\\', {Command::kDiagnose}},
        // Only the text after the last backslash is searched.
        Case{"WordsInThePathAreNotSeen",
             "C:\\ install\\ verysilent\\tarnwell.exe diagnose silent",
             '\\',
             {Command::kDiagnose, Silence::kSilent}},
        Case{"QuotedPathWithWords",
             "\"C:\\Program Files\\ uninstall\\tarnwell.exe\" install",
             '\\',
             {Command::kInstall}},
        Case{"SlashPathOnLinux",
             "/opt/ install/ silent/tarnwell diagnose",
             '/',
             {Command::kDiagnose}},
        Case{"BackslashIsNoSeparatorOnLinux",
             "/opt/tarnwell a\\b install",
             '/',
             {Command::kInstall}},
        Case{"InstallBeatsUninstall", "tool.exe uninstall install", '\\', {Command::kInstall}},
        Case{"UninstallBeatsDiagnose", "tool.exe diagnose uninstall", '\\', {Command::kUninstall}},
        Case{"VerySilentInstall",
             "tool.exe verysilent install",
             '\\',
             {Command::kInstall, Silence::kVerySilent}},
        // " silent" is tried first.
        Case{"SilentBeatsVerySilent",
             "tool.exe install silent verysilent",
             '\\',
             {Command::kInstall, Silence::kSilent}},
        Case{"CaseSensitive", "tool.exe INSTALL Silent", '\\', {}},
        Case{"NeedsLeadingSpace", "tool.exe\tinstall,diagnose", '\\', {}},
        Case{"SubstringCounts",
             "tool.exe diagnoses silently",
             '\\',
             {Command::kDiagnose, Silence::kSilent}},
        Case{"WordAfterLastSeparatorOnly", "tool.exe install C:\\x", '\\', {}},
        Case{"SilentWithoutCommand", "tool.exe silent", '\\', {Command::kNone, Silence::kSilent}},
        Case{"VeryLong",
             "tool.exe" + kLong + " uninstall" + kLong + " verysilent",
             '\\',
             {Command::kUninstall, Silence::kVerySilent}},
        Case{"EmbeddedNul", std::string("tool.exe \0 install", 18), '\\', {Command::kInstall}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandWords, SelectTheirCommandAgain) {
  for (const auto command : {Command::kInstall, Command::kUninstall, Command::kDiagnose}) {
    for (const auto silence : {Silence::kSilent, Silence::kVerySilent}) {
      const std::string line =
          "tool " + std::string(CommandWord(command)) + " " + std::string(SilenceWord(silence));
      EXPECT_EQ(ParseCommandLine(line, '/'), (CommandWords{command, silence})) << line;
    }
  }
}

}  // namespace
}  // namespace kestru::tarnwell
