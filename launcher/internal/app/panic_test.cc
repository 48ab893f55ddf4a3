// What an unrecoverable crash leaves behind: each one appends its report
// (the cause, then a stack trace) to the panic log and the process still
// dies of it.

#include "launcher/internal/app/panic.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::app {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

[[noreturn]] void Fail(const char* what) { throw std::runtime_error(what); }

class PanicLogTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"panic"};
  const fs::path dir_ = tmp_.path();
};

using PanicLogDeathTest = PanicLogTest;

TEST_F(PanicLogDeathTest, EachCrashAppendsItsCauseAndStack) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
  const fs::path log = dir_ / "panic.log";
  struct Case {
    const char* name;
    std::function<void()> crash;
    std::string cause;
  };
  const Case cases[] = {
      {"fatal signal", [] { ::raise(SIGSEGV); }, "panic: Segmentation fault"},
      // Escaping a noexcept function ends the process as an exception that
      // nothing catches would.
      {"uncaught exception", [] { []() noexcept { Fail("controller table corrupt"); }(); },
       "panic: controller table corrupt"},
      {"bus error", [] { ::raise(SIGBUS); }, "panic: Bus error"},
  };
  std::size_t reports = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          InstallPanicLog(log.string());
          c.crash();
        },
        "");
    const std::string text = ReadFile(log);
    ++reports;
    EXPECT_EQ(Count(text, "panic: "), reports) << "earlier reports are kept";
    const auto at = text.find(c.cause);
    ASSERT_NE(at, std::string::npos) << text;
    // A stack trace of this program follows the cause.
    EXPECT_NE(text.find("app_test", at), std::string::npos) << text;
  }
}

TEST_F(PanicLogDeathTest, NothingIsWrittenWithoutACrashNorThroughAPlantedLink) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
  const fs::path log = dir_ / "panic.log";
  InstallPanicLog(log.string());
  EXPECT_FALSE(fs::exists(log)) << "the file appears only with a crash";

  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep\n";
  fs::create_symlink(victim, log);
  EXPECT_DEATH(
      {
        InstallPanicLog(log.string());
        ::raise(SIGSEGV);
      },
      "");
  EXPECT_EQ(ReadFile(victim), "keep\n");
}

}  // namespace
}  // namespace kestru::app
