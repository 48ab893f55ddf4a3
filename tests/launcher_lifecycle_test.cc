// Relaunch, crash recovery and support uploads of the real launcher: the
// program, its development controller and headless Chromium, with a loopback
// stand-in that serves a small front end page (which reports every event it
// receives back through the bridge and runs the calls the test queues) and
// answers the crash and log upload endpoints.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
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

#include "launcher/internal/text/base64.h"
#include "launcher/internal/webview/test_support.h"
#include "tests/support/child.h"
#include "tests/support/install.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestru::testing::Child;
using kestru::testing::LauncherInstall;
using kestru::testing::ReadFile;
using kestru::testing::SpawnOptions;
using kestru::testing::WaitFor;

std::size_t Count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

using kestru::text::Base64;

// --- Processes by program file and ancestry, read from /proc.

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string exe;
  std::string cmdline;  // arguments joined by spaces
};

std::vector<ProcessInfo> Processes() {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    ProcessInfo p;
    p.pid = std::stoi(name);
    std::error_code linkError;
    p.exe = fs::read_symlink(entry.path() / "exe", linkError).string();
    std::string cmd = ReadFile(entry.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    p.cmdline = cmd;
    const std::string stat = ReadFile(entry.path() / "stat");
    // "pid (comm) state ppid ...": the name may hold spaces, so read after ')'.
    if (const auto close = stat.rfind(')'); close != std::string::npos) {
      std::istringstream rest(stat.substr(close + 1));
      char state = 0;
      rest >> state >> p.parent;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<pid_t> ProcessesRunning(const fs::path& exe) {
  std::vector<pid_t> pids;
  for (const auto& p : Processes()) {
    if (p.exe == exe.string()) pids.push_back(p.pid);
  }
  return pids;
}

std::vector<ProcessInfo> Descendants(pid_t root) {
  const auto all = Processes();
  std::set<pid_t> family{root};
  std::vector<ProcessInfo> out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (!family.contains(p.pid) && family.contains(p.parent)) {
        family.insert(p.pid);
        out.push_back(p);
        grew = true;
      }
    }
  }
  return out;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// --- The loopback stand-in for the front end and the support endpoints.

constexpr std::string_view kCrashUser = "crash-reporter", kCrashPassword = "crash:pw&1";
constexpr std::string_view kSupportUser = "support-up", kSupportPassword = "s3cret pass";

// The front end: says when it is ready, reports each event as a page message
// ("event <type> [result=N] [status=S]"), asks for the local settings once
// (which is when a web view crash of the previous run is reported), and then
// runs the bridge calls the test queues at /next.
constexpr std::string_view kPage = R"(<!doctype html>
<html><head><title>lifecycle test page</title></head><body><script>
(function () {
  var q = window.quandrel;
  if (!q) { document.title = 'no bridge'; return; }
  function say(text) { return q.invoke('host', 'postMessage', text); }
  q.on('*', function (e) {
    var line = 'event ' + e.type;
    if (e.result !== undefined) line += ' result=' + e.result;
    if (e.type === 'cefcrash') line += ' status=' + e.status + ' date=' + e.date;
    say(line);
  });
  q.invoke('support', 'enableUIControl');
  q.invoke('controller', 'acknowledgeStart');
  q.invoke('controller', 'getLocalSettings');
  say('page ready');
  function poll() {
    fetch('/next', {cache: 'no-store'})
      .then(function (r) { return r.status === 200 ? r.json() : null; })
      .then(function (call) { if (call) return q.invoke.apply(null, call); })
      .catch(function () {})
      .then(function () { setTimeout(poll, 200); });
  }
  poll();
})();
</script></body></html>)";

struct CrashReport {
  bool authorised = false;
  std::string contentType;
  std::string body;
};

struct LogUpload {
  bool authorised = false;
  std::string contentType;
  std::map<std::string, std::string> fields;  // plain form fields
  std::string fileField, fileName, fileType;
  std::map<std::string, std::string> entries;  // archive entry name -> content
  std::set<std::string> storedEntries;         // entries not compressed with Deflate
  std::string archiveError;
};

// Every entry of a ZIP archive in memory.
std::string Unzip(const std::string& archive, LogUpload& upload) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr) return "cannot read the archive";
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (zip == nullptr) {
    zip_source_free(source);
    return std::string("not a ZIP archive: ") + zip_error_strerror(&error);
  }
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    std::string content(st.size, '\0');
    zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr) continue;
    const zip_int64_t read = zip_fread(file, content.data(), content.size());
    zip_fclose(file);
    if (read != static_cast<zip_int64_t>(st.size)) return std::string("short entry ") + st.name;
    upload.entries[st.name] = content;
    if (st.comp_method != ZIP_CM_DEFLATE) upload.storedEntries.insert(st.name);
  }
  zip_discard(zip);
  return {};
}

class StandIn {
 public:
  StandIn() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kPage), "text/html; charset=utf-8");
    });
    server_.Get("/check", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    server_.Get("/next", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (calls_.empty()) {
        res.status = 204;
        return;
      }
      res.set_content(calls_.front(), "application/json");
      calls_.pop_front();
    });
    server_.Post("/crash", [this](const httplib::Request& req, httplib::Response& res) {
      CrashReport report;
      report.authorised =
          req.get_header_value("Authorization") ==
          "Basic " + Base64(std::string(kCrashUser) + ":" + std::string(kCrashPassword));
      report.contentType = req.get_header_value("Content-Type");
      report.body = req.body;
      res.status = report.authorised ? 200 : 401;
      std::lock_guard lock(mu_);
      crashes_.push_back(std::move(report));
    });
    server_.Post("/logs", [this](const httplib::Request& req, httplib::Response& res) {
      LogUpload upload;
      upload.authorised =
          req.get_header_value("Authorization") ==
          "Basic " + Base64(std::string(kSupportUser) + ":" + std::string(kSupportPassword));
      upload.contentType = req.get_header_value("Content-Type");
      for (const auto& [name, part] : req.files) {
        if (part.filename.empty()) {
          upload.fields[name] = part.content;
          continue;
        }
        upload.fileField = name;
        upload.fileName = part.filename;
        upload.fileType = part.content_type;
        upload.archiveError = Unzip(part.content, upload);
      }
      res.status = upload.authorised ? 200 : 401;
      std::lock_guard lock(mu_);
      uploads_.push_back(std::move(upload));
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~StandIn() {
    server_.stop();
    thread_.join();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Queues a bridge call for the page: service, method, arguments.
  void Call(const nlohmann::json& call) {
    std::lock_guard lock(mu_);
    calls_.push_back(call.dump());
  }
  std::vector<CrashReport> Crashes() {
    std::lock_guard lock(mu_);
    return crashes_;
  }
  std::vector<LogUpload> Uploads() {
    std::lock_guard lock(mu_);
    return uploads_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::string> calls_;
  std::vector<CrashReport> crashes_;
  std::vector<LogUpload> uploads_;
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The run's own folder holds the launcher, its override file and a
    // controller under a name of its own, so that nothing here attaches to
    // (or stops) a controller of another test.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    tag_ = "lql" + std::to_string(::getpid()) + std::to_string(info->line() % 1000);
    install_.emplace(tag_, KESTRU_BINARY, LQNC_BINARY);
    root_ = install_->root();
    env_ = install_->UserEnv();
    WriteSettings("");
  }

  void TearDown() override {
    // Whatever of this run still goes (a relaunched launcher, a controller
    // left for it) is ended: politely first, then by force.
    for (const int sig : {SIGTERM, SIGKILL}) {
      std::vector<pid_t> left = ProcessesRunning(Launcher());
      for (pid_t pid : ProcessesRunning(ControllerExe())) left.push_back(pid);
      for (pid_t pid : left) ::kill(pid, sig);
      if (WaitFor([&] { return std::none_of(left.begin(), left.end(), Alive); }, 30s)) break;
    }
    launcher_.reset();
    install_.reset();
  }

  fs::path Launcher() const { return install_->Launcher(); }
  fs::path ControllerExe() const { return install_->ControllerExe(); }
  fs::path DataDir() const { return root_ / "data" / "Kestru"; }
  fs::path LogDir() const { return install_->LogDir(); }

  // The browser stays on loopback, through the override file.
  static std::string BrowserArgsJson() {
    return nlohmann::json(kestru::webview::testing::IsolationArgs()).dump();
  }

  void WriteSettings(const std::string& controllerArgs) {
    std::ofstream(install_->Settings()) << R"({
      "QuanDrel": {
        "WebUrl": ")" << front_.Base() << R"(",
        "LocalUrl": ")" << front_.Base() << R"(",
        "ConnectionCheckUrl": ")" << front_.Base()
                                        << R"(check",
        "ControllerExe": ".\\)" << tag_ << "\\\\"
                                        << tag_ << R"(.exe",
        "ControllerArgs": "--port 0)" << controllerArgs
                                        << R"(",
        "UILoadAcknowledgeSec": 0
      },
      "Services": {"Grpc": {"Ports": [0]},
                   "Crash": {"Username": ")"
                                        << kCrashUser << R"(", "Password": ")" << kCrashPassword
                                        << R"(", "CrashCan": ")" << front_.Base() << R"(crash"},
                   "Support": {"Username": ")"
                                        << kSupportUser << R"(", "Password": ")" << kSupportPassword
                                        << R"(", "LogFileCan": ")" << front_.Base() << R"(logs"}},
      "Logging": {"Encrypt": false},
      "Overlay": {"Ports": [0]},
      "WebView": {"AdditionalBrowserArgs": )"
                                        << BrowserArgsJson() << R"(}
    })";
  }

  void StartLauncher(const std::vector<std::string>& args) {
    launcher_ =
        std::make_unique<Child>(Launcher().string(), args, env_, (root_ / "kestru.out").string(),
                                SpawnOptions{.appendOutput = true});
    ASSERT_GT(launcher_->pid(), 0);
  }

  // The plain log files of every launcher run so far, oldest first.
  std::vector<std::string> Logs() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(LogDir(), ec)) {
      if (entry.path().extension() == ".log" && entry.path().filename() != "panic.log") {
        files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> logs;
    for (const auto& f : files) logs.push_back(ReadFile(f));
    return logs;
  }
  std::string AllLogs() const {
    std::string all;
    for (const auto& log : Logs()) all += log + "\n----\n";
    return all;
  }
  // Waits until run `index` (0 = the first launcher) logged `line`.
  bool WaitForLine(std::size_t index, std::string_view line, std::chrono::seconds limit = 120s) {
    return WaitFor(
        [&] {
          const auto logs = Logs();
          return logs.size() > index && logs[index].find(line) != std::string::npos;
        },
        limit);
  }

  // The relaunched launcher: the one process of our program that is not our
  // child.
  pid_t Relaunched() const {
    for (pid_t pid : ProcessesRunning(Launcher())) {
      if (!launcher_ || pid != launcher_->pid()) return pid;
    }
    return 0;
  }

  // Ends a launcher we did not start ourselves and waits until it is gone.
  bool Quit(pid_t pid) {
    ::kill(pid, SIGTERM);
    return WaitFor([&] { return !Alive(pid); }, 60s);
  }

  void CrashAndRecover(const std::function<bool(const ProcessInfo&)>& victim,
                       std::string_view status);

  std::string tag_;
  std::optional<LauncherInstall> install_;
  fs::path root_;
  StandIn front_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Child> launcher_;
};

constexpr std::string_view kPageReady = "page message msg=\"page ready\"";

TEST_F(LifecycleTest, CleanRestartRelaunchesOnceAndTheNewRunCleansUp) {
  fs::create_directories(DataDir() / "cache" / "deep");
  std::ofstream(DataDir() / "cache" / "deep" / "entry") << "x";
  std::ofstream(DataDir() / "session.usr") << "x";
  std::ofstream(DataDir() / "keep.txt") << "x";

  StartLauncher({"--verbose"});
  ASSERT_TRUE(WaitForLine(0, kPageReady)) << AllLogs();
  std::ofstream(DataDir() / "webview" / "marker") << "x";
  front_.Call({"support", "cleanRestartQuandrel"});
  EXPECT_EQ(launcher_->Wait(60s), 0) << AllLogs();

  ASSERT_TRUE(WaitForLine(1, kPageReady)) << AllLogs();
  const pid_t second = Relaunched();
  ASSERT_NE(second, 0);
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_NE(logs[0].find("grpc stop svc=grpc exit=true"), std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find("quandrel exiting restart=true"), std::string::npos) << logs[0];
  EXPECT_NE(logs[1].find("args=\"[--verbose --restarted]\""), std::string::npos) << logs[1];
  EXPECT_NE(logs[1].find("deleting webview data (clean restart)"), std::string::npos) << logs[1];
  EXPECT_NE(logs[1].find("deleting lqnc cache files"), std::string::npos) << logs[1];
  EXPECT_FALSE(fs::exists(root_ / "tmp" / "Kestru" / "restart.arg"));
  EXPECT_FALSE(fs::exists(DataDir() / "webview" / "marker"));
  EXPECT_FALSE(fs::exists(DataDir() / "cache"));
  EXPECT_FALSE(fs::exists(DataDir() / "session.usr"));
  EXPECT_TRUE(fs::exists(DataDir() / "keep.txt"));

  // A restarted launcher restarting again passes "--restarted" once.
  front_.Call({"support", "restartQuandrel"});
  ASSERT_TRUE(WaitFor([&] { return !Alive(second); }, 60s));
  ASSERT_TRUE(WaitForLine(2, kPageReady)) << AllLogs();
  logs = Logs();
  EXPECT_NE(logs[2].find("args=\"[--verbose --restarted]\""), std::string::npos) << logs[2];
  EXPECT_EQ(logs[2].find("deleting"), std::string::npos) << logs[2];
  const pid_t third = Relaunched();
  ASSERT_NE(third, 0);
  ASSERT_TRUE(Quit(third));
  logs = Logs();
  EXPECT_EQ(logs.size(), 3u) << "one relaunch per restart";
  EXPECT_NE(logs[2].find("quandrel exiting restart=false"), std::string::npos) << logs[2];
}

// Ends one of the browser's processes, as a crash would, and follows the
// launcher through its relaunch: the new launcher attaches to the controller
// that kept running and the page hears of the crash once.
void LifecycleTest::CrashAndRecover(const std::function<bool(const ProcessInfo&)>& victim,
                                    std::string_view status) {
  StartLauncher({});
  ASSERT_TRUE(WaitForLine(0, kPageReady)) << AllLogs();
  const auto controllers = ProcessesRunning(ControllerExe());
  ASSERT_EQ(controllers.size(), 1u);

  std::vector<pid_t> victims;
  for (const auto& p : Descendants(launcher_->pid())) {
    if (victim(p)) victims.push_back(p.pid);
  }
  ASSERT_FALSE(victims.empty());
  for (pid_t pid : victims) ::kill(pid, SIGKILL);

  EXPECT_EQ(launcher_->Wait(60s), 0) << AllLogs();
  auto logs = Logs();
  ASSERT_GE(logs.size(), 1u);
  EXPECT_NE(logs[0].find("webview process failed, restarting kind=" + std::string(status)),
            std::string::npos)
      << logs[0];
  EXPECT_NE(logs[0].find("grpc stop svc=grpc exit=false"), std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find("quandrel exiting restart=true"), std::string::npos) << logs[0];

  ASSERT_TRUE(WaitForLine(1, "page message msg=\"event localsettings")) << AllLogs();
  EXPECT_EQ(ProcessesRunning(ControllerExe()), controllers) << "the controller kept running";
  logs = Logs();
  EXPECT_NE(
      logs[1].find("attached to running controller (stdout not available) svc=controller pid=" +
                   std::to_string(controllers[0])),
      std::string::npos)
      << logs[1];
  EXPECT_EQ(logs[1].find("starting controller"), std::string::npos) << logs[1];
  EXPECT_FALSE(fs::exists(LogDir() / "crash.log"));

  // Asked again, the settings come without a second report.
  front_.Call({"controller", "getLocalSettings"});
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto l = Logs();
        return l.size() > 1 && Count(l[1], "page message msg=\"event localsettings") >= 2;
      },
      60s))
      << AllLogs();
  logs = Logs();
  EXPECT_EQ(Count(logs[0], "event cefcrash"), 0u);
  EXPECT_EQ(
      Count(logs[1], "page message msg=\"event cefcrash status=" + std::string(status) + " date="),
      1u)
      << logs[1];

  const pid_t second = Relaunched();
  ASSERT_NE(second, 0);
  ASSERT_TRUE(Quit(second));
  EXPECT_EQ(Logs().size(), 2u);
  EXPECT_TRUE(WaitFor([&] { return ProcessesRunning(ControllerExe()).empty(); }, 30s))
      << "the last launcher ends the controller";
}

TEST_F(LifecycleTest, RendererCrashRelaunchesOntoTheSameControllerAndIsReportedOnce) {
  CrashAndRecover(
      [](const ProcessInfo& p) { return p.cmdline.find("--type=renderer") != std::string::npos; },
      "RenderProcessExited");
}

TEST_F(LifecycleTest, BrowserCrashRelaunchesOntoTheSameControllerAndIsReportedOnce) {
  // The browser itself: the launcher's child that speaks DevTools over the pipe.
  CrashAndRecover(
      [this](const ProcessInfo& p) {
        return p.parent == launcher_->pid() &&
               p.cmdline.find("--remote-debugging-pipe") != std::string::npos;
      },
      "BrowserProcessExited");
}

TEST_F(LifecycleTest, ControllerDyingWithErrorOutputSendsOneCrashReportAndOneLogUpload) {
  const fs::path scenario = root_ / "dies.json";
  std::ofstream(scenario) << R"j({"name": "dies on SetDSCP",
    "methods": {"SetDSCP": {"output": [{"stderr": "fatal: lost the engine (${n})", "repeat": 3}],
                            "exit": 3}}})j";
  WriteSettings(" --scenario " + scenario.string());
  StartLauncher({});
  ASSERT_TRUE(WaitForLine(0, kPageReady)) << AllLogs();

  front_.Call({"controller", "setDSCP", 46});
  ASSERT_TRUE(WaitFor([&] { return !front_.Uploads().empty(); }, 120s)) << AllLogs();
  ASSERT_TRUE(WaitForLine(0, "page message msg=\"event logsent result=1\"", 60s)) << AllLogs();
  // Nothing more comes: one report, one upload.
  std::this_thread::sleep_for(3s);
  const auto crashes = front_.Crashes();
  const auto uploads = front_.Uploads();
  ASSERT_EQ(crashes.size(), 1u);
  ASSERT_EQ(uploads.size(), 1u);

  const CrashReport& crash = crashes[0];
  EXPECT_TRUE(crash.authorised);
  EXPECT_EQ(crash.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(crash.body, R"j({"deviceID":"lqnc-dev-0001","lines":["fatal: lost the engine (1)",)j"
                        R"j("fatal: lost the engine (2)","fatal: lost the engine (3)"]})j");

  const LogUpload& upload = uploads[0];
  EXPECT_TRUE(upload.authorised);
  EXPECT_TRUE(upload.contentType.starts_with("multipart/form-data; boundary="))
      << upload.contentType;
  EXPECT_EQ(upload.fields, (std::map<std::string, std::string>{{"deviceID", "lqnc-dev-0001"}}));
  EXPECT_EQ(upload.fileField, "log");
  EXPECT_EQ(upload.fileName, "lqnc-dev-0001.zip");
  EXPECT_EQ(upload.fileType, "application/octet-stream");
  EXPECT_EQ(upload.archiveError, "");
  ASSERT_EQ(upload.entries.size(), 1u);
  const auto& [name, content] = *upload.entries.begin();
  EXPECT_TRUE(name.starts_with("Kestru_") && name.ends_with(".log")) << name;
  EXPECT_NE(content.find("quandrel starting"), std::string::npos);
  EXPECT_TRUE(upload.storedEntries.empty());

  const std::string log = Logs()[0];
  EXPECT_NE(log.find("controller exited unexpectedly stderrLines=3"), std::string::npos) << log;
  EXPECT_EQ(log.find("crash log not sent"), std::string::npos) << log;
  EXPECT_EQ(log.find("support logs not sent"), std::string::npos) << log;

  // The launcher stays up and quits in order.
  ::kill(launcher_->pid(), SIGTERM);
  EXPECT_EQ(launcher_->Wait(60s), 0) << AllLogs();
  EXPECT_EQ(Logs().size(), 1u);
}

}  // namespace
