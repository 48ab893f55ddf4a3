#include "launcher/internal/app/spawn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StartDetachedTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"spawn"};
  const fs::path root_ = tmp_.path();
};

// The relaunch reports every way the new launcher fails to start, and a
// started one runs with its arguments in its folder.
TEST_F(StartDetachedTest, ReportsWhyTheProgramDidNotStart) {
  const fs::path script = root_ / "writes-args";
  std::ofstream(script) << "#!/bin/sh\npwd > \"$1\"; echo \"$2\" >> \"$1\"\n";
  ::chmod(script.c_str(), 0755);
  const fs::path plain = root_ / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);

  struct Case {
    const char* name;
    fs::path exe;
    fs::path dir;
    std::optional<std::string> error;  // a part of the reason
  };
  const Case cases[] = {
      {"no such program", root_ / "missing", root_, "exec: No such file or directory"},
      {"not executable", plain, root_, "exec: Permission denied"},
      {"no such folder", script, root_ / "gone", "chdir: No such file or directory"},
      {"started", script, root_, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = root_ / "out.txt";
    const auto started =
        StartDetached(c.exe.string(), {out.string(), "--restarted"}, c.dir.string());
    if (c.error) {
      ASSERT_FALSE(started);
      EXPECT_NE(started.error().find(*c.error), std::string::npos) << started.error();
      continue;
    }
    ASSERT_TRUE(started) << started.error();
    // Not waited for: poll for what it writes.
    std::string text;
    testsupport::Eventually(
        [&] {
          std::ifstream in(out);
          text.assign((std::istreambuf_iterator<char>(in)), {});
          return text.find("--restarted") != std::string::npos;
        },
        5s, 10ms);
    EXPECT_EQ(text, fs::canonical(c.dir).string() + "\n--restarted\n");
  }
}

}  // namespace
}  // namespace kestru::app
