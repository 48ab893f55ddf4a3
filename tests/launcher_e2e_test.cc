// The launcher as a user runs it: the real program, the development
// controller, headless Chromium and a front end on loopback (the demo page,
// or test pages that report what they see).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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

#include "launcher/internal/webview/test_support.h"
#include "tests/support/child.h"
#include "tests/support/install.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestru::testing::Child;
using kestru::testing::LauncherInstall;
using kestru::testing::ReadFile;
using kestru::testing::WaitFor;

// A loopback port that refuses connections for as long as this lives: bound,
// never listening, so nothing else can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A loopback web server of the test: serves the test pages, answers "/" for
// the launcher's connection check, remembers the request headers of each
// page and collects what the pages post to "/report".
class PageServer {
 public:
  PageServer() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    server_.Get(R"(/([a-z]+\.html))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string body = ReadFile(fs::path(TEST_PAGES_DIR) / req.matches[1].str());
      if (body.empty()) {
        res.status = 404;
        return;
      }
      {
        std::lock_guard lock(mu_);
        headers_.emplace(req.path, req.headers);
      }
      res.set_header("Cache-Control", "no-store");
      res.set_content(body, "text/html; charset=utf-8");
    });
    server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        reports_.push_back(req.body);
      }
      changed_.notify_all();
      res.set_content("thanks", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // "http://127.0.0.1:N"
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The first report, parsed; null when none came in time or it is not JSON.
  nlohmann::json WaitForReport(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, limit, [&] { return !reports_.empty(); })) return nullptr;
    return nlohmann::json::parse(reports_.front(), nullptr, false);
  }

  // A request header of the first request for `path`; empty when none.
  std::string Header(const std::string& path, const std::string& name) const {
    std::lock_guard lock(mu_);
    const auto request = headers_.find(path);
    if (request == headers_.end()) return {};
    const auto header = request->second.find(name);
    return header == request->second.end() ? std::string() : header->second;
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;
  std::multimap<std::string, httplib::Headers> headers_;
};

// Text order check: the first of `lines` that is not found after the one
// before it, or empty when all are there in order.
std::string MissingInOrder(const std::string& text, std::initializer_list<std::string> lines) {
  std::size_t at = 0;
  for (const auto& line : lines) {
    const auto found = text.find(line, at);
    if (found == std::string::npos) return line;
    at = found + line.size();
  }
  return {};
}

bool IsPng(const std::string& bytes) {
  return bytes.size() > 24 && bytes.starts_with(std::string("\x89PNG\r\n\x1a\n", 8));
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The launcher reads its override file beside its executable, so the
    // run gets a folder of its own holding the program and its controller.
    // The controller gets a name of its own too, so the launcher never
    // attaches to a controller that another test started.
    tag_ = "lqe" + std::to_string(::getpid());
    install_.emplace(tag_, KESTRU_BINARY, LQNC_BINARY);
    root_ = install_->root();
    env_ = install_->UserEnv();
  }

  void TearDown() override {
    frontend_.reset();
    install_.reset();
  }

  // Starts the demo front end's server; its address ends in "/".
  std::string StartDemoFrontEnd() {
    frontend_ = std::make_unique<Child>(
        FRONTEND_SERVER_BINARY, std::vector<std::string>{"--port", "0", "--root", FRONTEND_DIR},
        std::map<std::string, std::string>{}, (root_ / "frontend.out").string());
    EXPECT_TRUE(WaitFor(
        [&] { return ReadFile(root_ / "frontend.out").find('\n') != std::string::npos; }, 20s));
    const std::string first = ReadFile(root_ / "frontend.out");
    const auto colon = first.rfind(':', first.find('\n'));
    return "http://127.0.0.1:" + first.substr(colon + 1, first.find('\n') - colon - 1) + "/";
  }

  // The override file: the front end at `web`, every other outside address
  // under `local` (a server that answers).
  void WriteSettings(const std::string& web, const std::string& local) {
    install_->WriteSettings(
        {.web = web, .check = local, .uploads = local, .browserArgs = browserArgs_});
  }

  // The text of the run's plain log file.
  std::string Log() const { return install_->LogText(); }

  bool LogHas(const std::string& line) const { return Log().find(line) != std::string::npos; }

  std::unique_ptr<Child> StartLauncher(const std::vector<std::string>& args,
                                       const std::string& out) {
    return std::make_unique<Child>((root_ / "bin" / "kestru").string(), args, env_,
                                   (root_ / out).string());
  }

  // SIGTERM, then the exit code and a log without errors.
  void QuitInOrder(Child& launcher) {
    launcher.Signal(SIGTERM);
    EXPECT_EQ(launcher.Wait(60s), 0) << Log();
    const std::string log = Log();
    EXPECT_NE(log.find("quandrel exiting restart=false"), std::string::npos) << log;
    EXPECT_EQ(log.find("[ERR]"), std::string::npos) << log;
  }

  std::string tag_;
  std::optional<LauncherInstall> install_;
  fs::path root_;
  std::map<std::string, std::string> env_;
  // The browser stays on loopback, through the override file.
  std::vector<std::string> browserArgs_ = kestru::webview::testing::IsolationArgs();
  std::unique_ptr<Child> frontend_;
};

TEST_F(LauncherTest, StartsControllerLoadsFrontEndHandsOverAndQuitsInOrder) {
  const std::string front = StartDemoFrontEnd();
  WriteSettings(front, front);
  // The page as the headless browser shows it.
  const fs::path shot = root_ / "demo.png";
  env_["KESTRU_SCREENSHOT"] = shot.string();
  auto launcher = StartLauncher({"--verbose"}, "kestru.out");
  // Start-up: controller connection, loading page, the front end loaded and
  // calling back through the bridge.
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto log = Log();
        return log.find("page loaded url=" + front) != std::string::npos &&
               log.find("method=acknowledgeStart") != std::string::npos;
      },
      120s))
      << Log();
  EXPECT_EQ(MissingInOrder(
                Log(), {"quandrel starting", "configuration",
                        "navigate url=https://kestru.invalid/splash.html", "grpc connected",
                        "grpc init attempt=", "result=SUCCESS",
                        "navigate url=https://kestru.invalid/loading.html?url=", "page loaded"}),
            "")
      << Log();
  EXPECT_TRUE(WaitFor([&] { return LogHas("screenshot saved path=" + shot.string()); }, 60s))
      << Log();
  EXPECT_TRUE(IsPng(ReadFile(shot)));

  // A second start hands its URL to the first and ends quietly.
  auto second = StartLauncher({"--loadurl", "kestru://run/game/1"}, "second.out");
  EXPECT_EQ(second->Wait(60s), 0);
  EXPECT_TRUE(WaitFor([&] { return LogHas("ignored custom url url=kestru://run/game/1"); }, 30s))
      << Log();

  // SIGTERM quits in order: the controller is asked to exit and is gone.
  QuitInOrder(*launcher);
  EXPECT_NE(Log().find("grpc stop svc=grpc exit=true"), std::string::npos) << Log();
}

// What the front end sees: the launcher's own pages on the way in, the
// bridge with its events and calls, a launch answered at once and reported
// by events; and what a page of another origin sees: nothing of the bridge.
TEST_F(LauncherTest, FrontEndSeesBridgeEventsAndLaunchWhileForeignPageSeesNothing) {
  PageServer front, foreign;
  const std::string foreignPage = foreign.Origin() + "/foreign.html";
  const std::string web = front.Origin() + "/probe.html?case=Mixed&foreign=" +
                          httplib::detail::encode_query_param(foreignPage);
  WriteSettings(web, front.Origin() + "/");
  auto launcher = StartLauncher({"--verbose"}, "kestru.out");

  const nlohmann::json page = front.WaitForReport(120s);
  ASSERT_TRUE(page.is_object()) << Log();
  std::ofstream(root_ / "page-report.json") << page.dump(1);
  SCOPED_TRACE("the page's report: " + (root_ / "page-report.json").string());
  EXPECT_EQ(page["errors"], nlohmann::json::array());

  // Splash, then the loading page, which forwarded to the front end with its
  // query intact; the launcher's pages as the browser gets them.
  EXPECT_EQ(MissingInOrder(Log(), {"navigate url=https://kestru.invalid/splash.html",
                                   "navigation completed url=https://kestru.invalid/splash.html "
                                   "success=true",
                                   "navigate url=https://kestru.invalid/loading.html?url=",
                                   "page loaded url=" + web}),
            "")
      << Log();
  EXPECT_EQ(page["href"], web);
  // Forwarded by a page of the launcher's origin, not opened directly.
  EXPECT_EQ(front.Header("/probe.html", "Sec-Fetch-Site"), "cross-site");
  const nlohmann::json& internal = page["internal"];
  EXPECT_EQ(internal["splashStatus"], 200);
  EXPECT_EQ(internal["splashTitle"], "Kestru Game Launcher");  // the brand's window text
  EXPECT_NE(internal["splashStyle"].get<std::string>().find("background:black"), std::string::npos);
  EXPECT_EQ(internal["loadingStatus"], 200);
  EXPECT_EQ(internal["loadingRefresh"], "0;url=" + web);
  EXPECT_EQ(internal["settingsStatus"], 404);

  // The bridge object, and the two events of every completed load first.
  const nlohmann::json& bridge = page["bridge"];
  EXPECT_EQ(bridge["version"], 1);
  EXPECT_EQ(
      bridge["services"],
      nlohmann::json::parse(R"(["browser","config","controller","host","net","support","tray"])"));
  const std::vector<std::string> sequence = page["sequence"];
  ASSERT_GE(sequence.size(), 2u);
  EXPECT_EQ(sequence[0], "event:info");
  EXPECT_EQ(sequence[1], "event:config");
  const nlohmann::json& info = page["events"]["info"][0];
  EXPECT_EQ(info["msg"], "connection with grpc server successful");
  EXPECT_EQ(info["result"], 1);
  EXPECT_EQ(info["resultMsg"], "SUCCESS");
  const nlohmann::json& config = page["events"]["config"][0];
  EXPECT_EQ(config["deviceid"], "lqnc-dev-0001");
  EXPECT_EQ(config["tenantid"], "kestru-dev");

  // Names in another letter case reach their handlers; unknown ones are
  // refused with the names as written.
  const std::string tenant = bridge["info"]["tenant"];
  std::map<std::string, nlohmann::json> calls;
  for (const auto& call : page["calls"]) {
    calls[call["service"].get<std::string>() + "." + call["method"].get<std::string>()] =
        call["result"];
  }
  EXPECT_EQ(calls["HOST.GETINFO"]["ok"], true);
  EXPECT_EQ(calls["HOST.GETINFO"]["value"]["tenant"], tenant);
  EXPECT_EQ(calls["Config.GetTenant"], nlohmann::json({{"ok", true}, {"value", tenant}}));
  EXPECT_EQ(calls["quandrelconfig.gettenant"], nlohmann::json({{"ok", true}, {"value", tenant}}));
  EXPECT_EQ(calls["host.noSuchMethod"],
            nlohmann::json({{"ok", false}, {"error", "unknown method host.noSuchMethod"}}));
  EXPECT_EQ(calls["noSuchService.x"],
            nlohmann::json({{"ok", false}, {"error", "unknown service \"noSuchService\""}}));

  // The diagnostics answer result objects; a game session refuses them.
  const nlohmann::json& net = page["net"];
  EXPECT_EQ(net["ping"]["ok"], true) << net.dump();
  EXPECT_EQ(net["ping"]["value"]["code"], 1);
  EXPECT_EQ(net["ping"]["value"]["results"][0]["target"], "127.0.0.1");
  EXPECT_EQ(net["ping"]["value"]["results"][0]["sent"], 2);
  EXPECT_EQ(net["ping"]["value"]["results"][0]["received"], 2);  // refused counts as answered
  EXPECT_EQ(net["badOptions"]["value"],
            nlohmann::json({{"code", 24000}, {"message", "count must be a whole number"}}));
  EXPECT_EQ(net["inSession"]["value"]["code"], 24001);
  EXPECT_EQ(net["inSession"]["value"]["message"], "a game session is running");

  // launchGame is answered null before the controller has answered; the
  // launch and the established route follow as events.
  const auto at = [&](const std::string& step) {
    return std::find(sequence.begin(), sequence.end(), step) - sequence.begin();
  };
  const auto end = static_cast<std::ptrdiff_t>(sequence.size());
  EXPECT_LT(at("call:launchGame"), end);
  EXPECT_LT(at("call:launchGame"), at("reply:launchGame:null"));
  EXPECT_LT(at("reply:launchGame:null"), at("event:launch"));
  EXPECT_LT(at("event:launch"), at("event:conestablished"));
  EXPECT_LT(at("event:conestablished"), end);
  const nlohmann::json& launch = page["events"]["launch"][0];
  EXPECT_EQ(launch["GameSessionID"], "gs-0001");
  EXPECT_EQ(launch["AppMetaID"], "app-1001");
  EXPECT_EQ(launch["launchtype"], "Gui");
  const nlohmann::json& route = page["events"]["conestablished"][0];
  EXPECT_EQ(route["connectionid"], "conn-1");
  EXPECT_EQ(route["proxies"], nlohmann::json::parse(R"(["fra-1","ams-2"])"));
  EXPECT_LT(at("event:streamwindowedstats"), end);
  EXPECT_TRUE(LogHas("page message msg=probe-report")) << Log();

  // The foreign page: no bridge object, no events although statistics kept
  // coming, and its hand-made request refused by origin.
  const nlohmann::json other = foreign.WaitForReport(120s);
  ASSERT_TRUE(other.is_object()) << Log();
  std::ofstream(root_ / "foreign-report.json") << other.dump(1);
  SCOPED_TRACE("the foreign page's report: " + (root_ / "foreign-report.json").string());
  EXPECT_EQ(other["href"], foreignPage);
  EXPECT_EQ(other["channel"], true);
  EXPECT_EQ(other["trap"], "set");
  EXPECT_EQ(other["posted"], true);
  EXPECT_EQ(other["quandrel"], "undefined");
  EXPECT_EQ(other["quandrelLater"], "undefined");
  EXPECT_EQ(other["events"], nlohmann::json::array());
  EXPECT_TRUE(LogHas("page loaded url=" + foreignPage)) << Log();
  // The sender is the origin its document was created with.
  EXPECT_TRUE(LogHas("bridge: rejected message from origin svc=bridge source=" + foreign.Origin() +
                     " service=host method=getInfo"))
      << Log();

  QuitInOrder(*launcher);
  // The statistics stream ran on after the front end was gone.
  EXPECT_TRUE(LogHas("streamWindowedStats stopped")) << Log();
}

// A front end that cannot be reached at start: the error page, no front end.
TEST_F(LauncherTest, UnreachableFrontEndShowsTheErrorPage) {
  PageServer check;
  const RefusingPort closed;
  const std::string web = "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
  WriteSettings(web, check.Origin() + "/");
  auto launcher = StartLauncher({"--verbose"}, "kestru.out");

  const std::string errorPage = "https://kestru.invalid/error.html?kind=generic";
  ASSERT_TRUE(WaitFor(
      [&] { return LogHas("navigation completed url=" + errorPage + " success=true"); }, 120s))
      << Log();
  EXPECT_EQ(MissingInOrder(Log(), {"result=SUCCESS", "UI url not reachable url=" + web,
                                   "navigate url=" + errorPage,
                                   "navigation completed url=" + errorPage + " success=true"}),
            "")
      << Log();
  EXPECT_FALSE(LogHas("page loaded")) << Log();
  QuitInOrder(*launcher);
}

}  // namespace
