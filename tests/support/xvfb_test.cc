// The headed tests' display server: reading its windows while the browser
// changes them, and ending with the test that started it.

#include "tests/support/xvfb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "launcher/internal/testsupport/testsupport.h"

// Last: its macros (None, Bool, Status) clash with the test framework's names.
#include <X11/Xlib.h>

namespace kestru::testing {
namespace {

// A client of the server's own, as the browser is one.
Display* OpenClient(const Xvfb& server) {
  ::setenv("XAUTHORITY", server.AuthFile().c_str(), 1);
  return XOpenDisplay(server.Display().c_str());
}

// Whether `pid` has ended (gone, or a zombie nobody reaped yet).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbInstalled()) GTEST_SKIP() << "Xvfb or xauth is not installed";
  }
  testsupport::TempDir dir_{"kestru-xvfb"};
};

TEST_F(XvfbTest, AWindowDestroyedDuringTheWalkIsLeftOutAndTheWalkGoesOn) {
  auto server = Xvfb::Start(dir_.path().string(), 640, 480);
  ASSERT_TRUE(server) << server.error();
  // Xlib's default answer to an X error ends the process: the walk runs in
  // a child, whose exit code says how it went.
  EXPECT_EXIT(
      {
        Display* d = OpenClient(*server);
        if (!d) std::_Exit(10);
        const ::Window kept = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
        const ::Window gone = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 200, 0, 0, 0);
        XMapWindow(d, kept);
        XMapWindow(d, gone);
        XSync(d, False);
        auto shown = TopLevelWindows(*server, [&] {
          XDestroyWindow(d, gone);
          XSync(d, False);
        });
        if (!shown) std::_Exit(11);
        if (shown->size() != 1 || (*shown)[0].Width != 100) std::_Exit(12);
        // Later walks are unaffected.
        auto again = TopLevelWindows(*server);
        std::_Exit(again && again->size() == 1 ? 0 : 13);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(XvfbTest, ATestProcessKilledOutrightTakesItsServerWithIt) {
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(pids[0]);
    auto server = Xvfb::Start(dir_.path().string(), 320, 240);
    const pid_t pid = server ? server->Pid() : -1;
    if (::write(pids[1], &pid, sizeof pid) != sizeof pid) std::_Exit(1);
    for (;;) ::pause();
  }
  ::close(pids[1]);
  pid_t xvfb = -1;
  ASSERT_EQ(::read(pids[0], &xvfb, sizeof xvfb), static_cast<ssize_t>(sizeof xvfb));
  ::close(pids[0]);
  ASSERT_GT(xvfb, 0);
  ASSERT_FALSE(Ended(xvfb));

  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  const bool ended = testsupport::Eventually([&] { return Ended(xvfb); }, std::chrono::seconds(30),
                                             std::chrono::milliseconds(50));
  EXPECT_TRUE(ended) << "Xvfb " << xvfb << " outlived the test that started it";
  if (!ended) ::kill(xvfb, SIGKILL);
}

}  // namespace
}  // namespace kestru::testing
