// A new user's front end on a host that is not loopback. The launcher, its
// controller and its browser run in a network namespace of the test; the
// front end is served from a second one, at an address that stands for a
// public host, joined to the first by a veth pair. Neither namespace has a
// route anywhere else, so every packet stays inside the test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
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
using kestru::testing::LauncherInstall;
using kestru::testing::ReadFile;
using kestru::testing::Spawn;
using kestru::testing::WaitFor;

constexpr const char* kFrontAddress = "203.0.113.10";
constexpr const char* kHostAddress = "203.0.113.20";

// Commands found in PATH, no input, their output added to the file; without
// a display, so the browser runs headless.
constexpr kestru::testing::SpawnOptions kSpawn{
    .appendOutput = true, .nullInput = true, .searchPath = true};

// Runs a command to its end; its exit code, or -1 when it could not start.
int RunCommand(const std::vector<std::string>& argv, const std::string& output = "/dev/null") {
  const pid_t pid = Spawn(argv, {}, output, kSpawn);
  if (pid <= 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Two namespaces joined by a veth pair: "front" holds the front end's
// address, "host" the launcher's. Removed with everything still running in
// them when this goes, also after a failed test.
class Namespaces {
 public:
  explicit Namespaces(const std::string& tag, const fs::path& scratch)
      : front_("kqfront" + tag), host_("kqhost" + tag), scratch_(scratch) {}
  ~Namespaces() {
    for (const auto& ns : {host_, front_}) {
      if (!created_.contains(ns)) continue;
      KillAll(ns);
      RunCommand({"ip", "netns", "del", ns});
    }
  }
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  // The first command that failed, or empty when the namespaces are up.
  std::string Create() {
    for (const auto& ns : {front_, host_}) {
      if (RunCommand({"ip", "netns", "add", ns}) != 0) return "ip netns add " + ns;
      created_.insert(ns);
    }
    const std::string frontLink = "kqf" + host_.substr(6), hostLink = "kqh" + host_.substr(6);
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", frontLink, "netns", front_, "type", "veth", "peer", "name", hostLink,
         "netns", host_},
        {"ip", "-n", front_, "addr", "add", std::string(kFrontAddress) + "/24", "dev", frontLink},
        {"ip", "-n", host_, "addr", "add", std::string(kHostAddress) + "/24", "dev", hostLink},
        {"ip", "-n", front_, "link", "set", "lo", "up"},
        {"ip", "-n", host_, "link", "set", "lo", "up"},
        {"ip", "-n", front_, "link", "set", frontLink, "up"},
        {"ip", "-n", host_, "link", "set", hostLink, "up"},
    };
    for (const auto& step : steps) {
      if (RunCommand(step, (scratch_ / "ip.out").string()) != 0) {
        std::string text;
        for (const auto& part : step) text += part + " ";
        return text + ": " + ReadFile(scratch_ / "ip.out");
      }
    }
    return {};
  }

  const std::string& front() const { return front_; }
  const std::string& host() const { return host_; }

 private:
  void KillAll(const std::string& ns) const {
    const fs::path list = scratch_ / ("pids-" + ns);
    for (int round = 0; round < 50; ++round) {
      std::error_code ec;
      fs::remove(list, ec);
      RunCommand({"ip", "netns", "pids", ns}, list.string());
      std::istringstream pids(ReadFile(list));
      bool any = false;
      for (pid_t pid; pids >> pid;) {
        any = true;
        ::kill(pid, SIGKILL);
      }
      if (!any) return;
      std::this_thread::sleep_for(100ms);
    }
  }

  std::string front_, host_;
  fs::path scratch_;
  std::set<std::string> created_;
};

// A web server inside the "front" namespace: the front end page at "/",
// "ok" for every other address the launcher is given, and the page's report
// at "/report". Its thread enters the namespace before it opens its socket.
class FrontEndServer {
 public:
  FrontEndServer(const std::string& ns, std::string page) : page_(std::move(page)) {
    server_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(page_, "text/html; charset=utf-8");
    });
    server_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        reports_.push_back(req.body);
      }
      changed_.notify_all();
      res.set_content("thanks", "text/plain");
    });
    server_.Post(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    std::promise<int> bound;
    auto port = bound.get_future();
    thread_ = std::thread([this, ns, bound = std::move(bound)]() mutable {
      const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0) ::close(fd);
        bound.set_value(-1);
        return;
      }
      ::close(fd);
      const int p = server_.bind_to_any_port(kFrontAddress);
      bound.set_value(p);
      if (p > 0) server_.listen_after_bind();
    });
    port_ = port.get();
  }
  ~FrontEndServer() {
    server_.stop();
    thread_.join();
  }
  FrontEndServer(const FrontEndServer&) = delete;
  FrontEndServer& operator=(const FrontEndServer&) = delete;

  int port() const { return port_; }
  std::string Base() const {
    return "http://" + std::string(kFrontAddress) + ":" + std::to_string(port_) + "/";
  }

  // The first report, parsed; null when none came in time.
  nlohmann::json WaitForReport(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, limit, [&] { return !reports_.empty(); })) return nullptr;
    return nlohmann::json::parse(reports_.front(), nullptr, false);
  }

 private:
  std::string page_;
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;
};

// The front end: it reports its address, whether the launcher's bridge is
// there, and the answer of a call that goes through the launcher to the
// controller.
constexpr const char* kFrontEndPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>front end</title>
<script>
  var q = window.quandrel;
  var report = { href: location.href, bridge: !!q, version: q ? q.version : null, ack: null };
  var call = q ? q.controller.acknowledgeStart().then(
                     function () { report.ack = 'answered'; },
                     function (e) { report.ack = 'failed: ' + (e && e.message); })
               : Promise.resolve();
  call.then(function () {
    return fetch('/report', { method: 'POST', body: JSON.stringify(report) });
  });
</script></head><body>front end</body></html>
)HTML";

// The launcher's process: killed and reaped when the test ends early.
class Reaped {
 public:
  explicit Reaped(pid_t pid) : pid_(pid) {}
  ~Reaped() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Reaped(const Reaped&) = delete;
  Reaped& operator=(const Reaped&) = delete;
  pid_t pid() const { return pid_; }
  // The exit status once it ended within `limit`.
  std::optional<int> Wait(std::chrono::seconds limit) {
    int status = 0;
    if (!WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) {
      return std::nullopt;
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

TEST(FrontEndOnPublicAddress, LoadsAndReachesTheLauncherThroughTheBridge) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  if (RunCommand({"ip", "netns", "list"}) != 0) GTEST_SKIP() << "ip netns is unavailable";

  const std::string tag = std::to_string(::getpid());
  // The controller gets a name of its own, so nothing attaches to another
  // test's controller.
  LauncherInstall install("lqn" + tag, KESTRU_BINARY, LQNC_BINARY);
  const fs::path& root = install.root();

  Namespaces namespaces(tag, root);
  if (const std::string failed = namespaces.Create(); !failed.empty()) {
    GTEST_SKIP() << "cannot create the test's network namespaces: " << failed;
  }
  FrontEndServer front(namespaces.front(), kFrontEndPage);
  ASSERT_GT(front.port(), 0) << "the front end server did not start in its namespace";
  const std::string web = front.Base();

  // The front end's address is the only one besides loopback that resolves.
  install.WriteSettings(
      {.web = web,
       .check = web + "check",
       .uploads = web,
       .browserArgs = kestru::webview::testing::IsolationArgs(true, {kFrontAddress})});

  const std::map<std::string, std::string> env = install.UserEnv();
  // "ip netns exec" replaces itself with the launcher: the pid is the launcher's.
  Reaped launcher(Spawn(
      {"ip", "netns", "exec", namespaces.host(), (root / "bin" / "kestru").string(), "--verbose"},
      env, (root / "kestru.out").string(), kSpawn));
  ASSERT_GT(launcher.pid(), 0);
  const auto log = [&] { return install.LogText(); };

  const nlohmann::json report = front.WaitForReport(180s);
  ASSERT_TRUE(report.is_object()) << log() << ReadFile(root / "kestru.out");
  EXPECT_EQ(report["href"], web);
  EXPECT_EQ(report["bridge"], true);
  EXPECT_EQ(report["version"], 1);
  EXPECT_EQ(report["ack"], "answered");
  EXPECT_TRUE(
      WaitFor([&] { return log().find("page loaded url=" + web) != std::string::npos; }, 60s))
      << log();

  // SIGTERM quits in order; whatever is left goes with the namespaces.
  ::kill(launcher.pid(), SIGTERM);
  const auto status = launcher.Wait(60s);
  ASSERT_TRUE(status.has_value()) << log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(log().find("[ERR]"), std::string::npos) << log();
}

}  // namespace
