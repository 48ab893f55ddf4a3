// The launcher with a display, as a user sees it: the real program, the
// development controller and Chromium on a private Xvfb of the test's own;
// the screen read back, and links opened through a stand-in for the
// desktop's opener.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/internal/nettest/testnet.h"
#include "launcher/internal/webview/test_support.h"
#include "tests/support/child.h"
#include "tests/support/install.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;
namespace xt = kestru::testing;
using namespace std::chrono_literals;
using kestru::testing::Child;
using kestru::testing::LauncherInstall;
using kestru::testing::ReadFile;
using kestru::testing::WaitFor;

// Children see the test's private display.
constexpr kestru::testing::SpawnOptions kShowDisplay{.keepDisplay = true};
constexpr kestru::testing::SpawnOptions kShowDisplayFromPath{.keepDisplay = true,
                                                             .searchPath = true};

// A front end on loopback: "/" for the connection check, the pages given,
// and what the pages post to "/report".
class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    server_.Get(R"(/([a-z]+\.html))", [this](const httplib::Request& req, httplib::Response& res) {
      const auto page = pages_.find(req.path);
      if (page == pages_.end()) {
        res.status = 404;
        return;
      }
      res.set_header("Cache-Control", "no-store");
      res.set_content(page->second, "text/html; charset=utf-8");
    });
    server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      reports_.push_back(req.body);
      res.set_content("thanks", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::map<std::string, std::string> pages_;
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> reports_;
};

class HeadedLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tag_ = "lqh" + std::to_string(::getpid());
    install_.emplace(tag_, KESTRU_BINARY, LQNC_BINARY);
    root_ = install_->root();
    for (const char* dir : {"x", "fakebin"}) fs::create_directories(root_ / dir);
    auto server = xt::Xvfb::Start((root_ / "x").string(), kScreenWidth, kScreenHeight);
    if (!server) GTEST_SKIP() << "no headed run: " << server.error();
    x_.emplace(std::move(*server));
    // The desktop's link opener stands in for the user's browser: it only
    // writes down what it was asked to open.
    const fs::path opener = root_ / "fakebin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '"
                          << (root_ / "opened.txt").string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    env_ = install_->UserEnv();
    env_["DISPLAY"] = x_->Display();
    env_["XAUTHORITY"] = x_->AuthFile();
    env_["PATH"] = (root_ / "fakebin").string() + ":" + (path ? path : "/usr/bin:/bin");
    env_.erase("WAYLAND_DISPLAY");
  }

  void TearDown() override {
    launcher_.reset();
    frontend_.reset();
    x_.reset();
    install_.reset();
  }

  // Headed: the isolation flags without the headless switch.
  void WriteSettings(const std::string& web, const std::string& local) {
    install_->WriteSettings({.web = web,
                             .check = local,
                             .uploads = local,
                             .acknowledgeSeconds = 120,
                             .browserArgs = kestru::webview::testing::IsolationArgs(false)});
  }

  std::string Log() const { return install_->LogText(); }

  bool LogHas(const std::string& line) const { return Log().find(line) != std::string::npos; }

  // `prefix` runs the launcher (another namespace, another user).
  void StartLauncher(std::vector<std::string> prefix = {}) {
    prefix.insert(prefix.end(), {(root_ / "bin" / "kestru").string(), "--verbose"});
    launcher_ = std::make_unique<Child>(
        prefix.front(), std::vector<std::string>(prefix.begin() + 1, prefix.end()), env_,
        (root_ / "kestru.out").string(), kShowDisplayFromPath);
  }

  std::vector<xt::ScreenWindow> Shown() const {
    auto windows = xt::TopLevelWindows(*x_);
    return windows ? *windows : std::vector<xt::ScreenWindow>{};
  }

  // The one window of the launcher, placed where the application put it:
  // the brand's minimum size, centred in the screen's work area.
  bool OneWindowInPlace() const {
    const auto shown = Shown();
    return shown.size() == 1 && shown[0].Width == kWidth && shown[0].Height == kHeight &&
           shown[0].X == (kScreenWidth - kWidth) / 2 && shown[0].Y == (kScreenHeight - kHeight) / 2;
  }

  // What is on the screen, for a failure's message.
  std::string DescribeShown() const {
    std::string all = std::to_string(Shown().size()) + " windows:";
    for (const auto& w : Shown()) {
      all += " [" + w.Title + " " + std::to_string(w.X) + "," + std::to_string(w.Y) + " " +
             std::to_string(w.Width) + "x" + std::to_string(w.Height) + "]";
    }
    return all;
  }

  void QuitInOrder() {
    launcher_->Signal(SIGTERM);
    EXPECT_EQ(launcher_->Wait(60s), 0) << Log();
    EXPECT_TRUE(LogHas("quandrel exiting restart=false")) << Log();
  }

  static constexpr int kScreenWidth = 1600, kScreenHeight = 1000;
  // A window without a window manager has no frame; a bar above the page is
  // far taller than this.
  static constexpr int kMostBrowserChrome = 20;
  static constexpr int kWidth = 1024, kHeight = 768;  // the brand's minimum window size

  std::string tag_;
  std::optional<LauncherInstall> install_;
  fs::path root_;
  std::optional<xt::Xvfb> x_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Child> frontend_;
  std::unique_ptr<Child> launcher_;
};

// The demo front end in the launcher's window, and the whole screen as a
// user sees it (KESTRU_HEADED_SHOT names a copy to keep, for the docs).
TEST_F(HeadedLauncherTest, FrontEndFillsTheApplicationWindowAndNothingElseIsOnScreen) {
  frontend_ = std::make_unique<Child>(
      FRONTEND_SERVER_BINARY, std::vector<std::string>{"--port", "0", "--root", FRONTEND_DIR},
      std::map<std::string, std::string>{}, (root_ / "frontend.out").string(), kShowDisplay);
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(root_ / "frontend.out").find('\n') != std::string::npos; }, 20s));
  const std::string first = ReadFile(root_ / "frontend.out");
  const auto colon = first.rfind(':', first.find('\n'));
  const std::string front =
      "http://127.0.0.1:" + first.substr(colon + 1, first.find('\n') - colon - 1) + "/";
  WriteSettings(front, front);
  StartLauncher();
  ASSERT_TRUE(WaitFor(
      [&] { return LogHas("page loaded url=" + front) && LogHas("method=acknowledgeStart"); },
      120s))
      << Log();
  EXPECT_TRUE(WaitFor([&] { return OneWindowInPlace(); }, 30s)) << DescribeShown();
  // Let the page finish drawing what the controller told it.
  std::this_thread::sleep_for(3s);
  auto png = xt::CaptureScreenPng(*x_);
  ASSERT_TRUE(png) << png.error();
  std::ofstream(root_ / "headed-window.png", std::ios::binary) << *png;
  if (const char* keep = std::getenv("KESTRU_HEADED_SHOT")) {
    std::ofstream(keep, std::ios::binary) << *png;
  }
  QuitInOrder();
}

// A page's new windows, each opened on a user's click, go through the
// external-link check to the desktop's opener, or are refused; none opens on
// the screen.
TEST_F(HeadedLauncherTest, PageNewWindowsGoThroughTheExternalLinkCheck) {
  const std::string allowed = "https://help.quandrel.example/faq?topic=window";
  const std::string refused = "file:///etc/passwd";
  PageServer front({{"/page.html", R"(<!doctype html><title>Front end</title>
<body style="margin:0;height:100vh">
<script>
const links = [")" + allowed + R"(", ")" +
                                       refused + R"("];
document.body.addEventListener("click", () => { if (links.length) window.open(links.shift()); });
window.quandrel && quandrel.controller.acknowledgeStart();
</script>)"}});
  WriteSettings(front.Origin() + "/page.html", front.Origin() + "/");
  StartLauncher();
  ASSERT_TRUE(WaitFor(
      [&] {
        return LogHas("page loaded url=" + front.Origin()) && LogHas("method=acknowledgeStart");
      },
      120s))
      << Log();
  // Clicks the page's middle, which the window covers wherever the browser
  // put it at first, until `done`: clicks before the page has loaded open
  // nothing.
  const auto clickUntil = [&](const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 60 && !done(); ++attempt) {
      EXPECT_TRUE(xt::Click(*x_, kScreenWidth / 2, kScreenHeight / 2));
      if (WaitFor(done, 2s)) return true;
    }
    return done();
  };

  // The allowed link reached the desktop's opener; the other was refused.
  EXPECT_TRUE(clickUntil([&] { return ReadFile(root_ / "opened.txt") == allowed + "\n"; }))
      << ReadFile(root_ / "opened.txt") << Log();
  EXPECT_TRUE(clickUntil([&] { return LogHas("refused to open external link url=" + refused); }))
      << Log();

  // Nothing else was opened on the screen.
  EXPECT_TRUE(WaitFor([&] { return OneWindowInPlace(); }, 30s)) << DescribeShown();
  QuitInOrder();
}

// As a user who is not root runs it, in a network namespace with nothing
// but loopback: a page that reports how much of the window is not page.
// The report, with the screen as `shot` shows it.
class UnprivilegedHeadedTest : public HeadedLauncherTest {
 protected:
  void SetUp() override {
    HeadedLauncherTest::SetUp();
    if (IsSkipped()) return;
    if (const std::string why = kestru::nettest::testnet::Unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }

  std::optional<nlohmann::json> RunAsUser(const std::vector<std::string>& browserArgs,
                                          const std::string& shot) {
    constexpr uid_t kNobody = 65534;
    // The launcher waits for a network adapter besides loopback: it gets one
    // whose other end leads nowhere.
    const std::string tag = std::to_string(::getpid());
    kestru::nettest::testnet::Namespace net("kqheaded" + tag), nowhere("kqnowhere" + tag);
    EXPECT_TRUE(net.created() && nowhere.created());
    if (!net.created() || !nowhere.created()) return std::nullopt;
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "kqa" + tag, "netns", net.name(), "type", "veth", "peer", "name",
              "kqb" + tag, "netns", nowhere.name()},
             {"ip", "-n", net.name(), "addr", "add", "192.0.2.2/24", "dev", "kqa" + tag},
             {"ip", "-n", net.name(), "link", "set", "lo", "up"},
             {"ip", "-n", net.name(), "link", "set", "kqa" + tag, "up"},
             {"ip", "-n", nowhere.name(), "link", "set", "kqb" + tag, "up"}}) {
      EXPECT_EQ(kestru::nettest::testnet::Run(step), 0) << step[3];
    }
    std::optional<PageServer> front;
    {
      const kestru::nettest::testnet::Enter inside(net);
      EXPECT_TRUE(inside.ok());
      if (!inside.ok()) return std::nullopt;
      front.emplace(std::map<std::string, std::string>{{"/page.html", R"(<!doctype html>
<title>Front end</title><body style="margin:0;background:#123">
<script>
window.quandrel && quandrel.controller.acknowledgeStart();
setTimeout(() => fetch("/report", {method: "POST",
  body: JSON.stringify({chrome: outerHeight - innerHeight, inner: innerHeight})}), 1500);
</script>)"}});
    }
    install_->WriteSettings({.web = front->Origin() + "/page.html",
                             .check = front->Origin() + "/",
                             .uploads = front->Origin() + "/",
                             .acknowledgeSeconds = 120,
                             .browserArgs = browserArgs});
    // The user's folders become that user's; the programs stay as they are
    // (hard links to the build's own files).
    for (const char* dir : {"home", "data", "tmp", "run", "x"}) {
      ::chown((root_ / dir).c_str(), kNobody, kNobody);
      for (const auto& entry : fs::recursive_directory_iterator(root_ / dir)) {
        ::lchown(entry.path().c_str(), kNobody, kNobody);
      }
    }
    ::chown(root_.c_str(), kNobody, kNobody);
    ::chown(x_->AuthFile().c_str(), kNobody, kNobody);

    StartLauncher({"ip", "netns", "exec", net.name(), "setpriv", "--reuid=65534", "--regid=65534",
                   "--clear-groups", "--inh-caps=-all"});
    if (!WaitFor([&] { return !front->Reports().empty(); }, 120s)) {
      ADD_FAILURE() << "the page never reported\n" << Log() << ReadFile(root_ / "kestru.out");
      return std::nullopt;
    }
    const auto report = nlohmann::json::parse(front->Reports().front());
    EXPECT_TRUE(WaitFor([&] { return OneWindowInPlace(); }, 30s));
    auto png = xt::CaptureScreenPng(*x_);
    EXPECT_TRUE(png) << png.error();
    if (png) std::ofstream(root_ / shot, std::ios::binary) << *png;
    QuitInOrder();
    return report;
  }
};

// The launcher's own browser flags only (the browser's sandbox on, none of
// the tests' isolation flags, which the browser would warn about in a bar
// above the page).
TEST_F(UnprivilegedHeadedTest, UnprivilegedUserSeesOnlyTheFrontEnd) {
  const auto report = RunAsUser({}, "unprivileged-window.png");
  ASSERT_TRUE(report);
  EXPECT_LT((*report)["chrome"].get<int>(), kMostBrowserChrome)
      << "something stands between the window's edge and the page: " << report->dump();
  EXPECT_FALSE(LogHas("browser sandbox disabled")) << Log();
}

// The development run's browser flags (scripts/run) keep the browser on
// loopback without a flag the browser warns about in a bar above the page.
TEST_F(UnprivilegedHeadedTest, DemoBrowserFlagsShowNoBarAboveThePage) {
  std::vector<std::string> demo;
  std::istringstream lines(ReadFile(DEMO_BROWSER_ARGS));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) demo.push_back(line);
  }
  ASSERT_FALSE(demo.empty());
  const auto report = RunAsUser(demo, "demo-flags-window.png");
  ASSERT_TRUE(report);
  EXPECT_LT((*report)["chrome"].get<int>(), kMostBrowserChrome)
      << "a bar stands between the window's edge and the page: " << report->dump();
}

}  // namespace
