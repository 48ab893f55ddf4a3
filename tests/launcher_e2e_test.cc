// The launcher as a user runs it: the real program, the development
// controller, headless Chromium and the demo front end on loopback.

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process with its own environment; killed if still running at the end.
class Child {
 public:
  Child(const std::string& exe, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, const std::string& output) {
    std::vector<std::string> argv_store{exe};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      const auto eq = entry.find('=');
      merged[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    merged.erase("DISPLAY");
    merged.erase("WAYLAND_DISPLAY");
    std::vector<std::string> env_store;
    for (const auto& [k, v] : merged) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }
  // The exit code, or nullopt when it did not end in time.
  std::optional<int> Wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

void LinkOrCopy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The launcher reads its override file beside its executable, so the
    // run gets a folder of its own holding the program and its controller.
    // The controller gets a name of its own too, so the launcher never
    // attaches to a controller that another test started.
    const std::string tag = "lqe" + std::to_string(::getpid());
    root_ = fs::path(E2E_WORK_DIR) / ("e2e-" + tag);
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin" / tag);
    for (const char* dir : {"tmp", "data", "home", "run"}) fs::create_directories(root_ / dir);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    LinkOrCopy(KESTRU_BINARY, root_ / "bin" / "kestru");
    LinkOrCopy(LQNC_BINARY, root_ / "bin" / tag / tag);
    fs::copy_file(fs::path(LQNC_BINARY).parent_path() / "default-scenario.json",
                  root_ / "bin" / tag / "default-scenario.json");

    frontend_ = std::make_unique<Child>(FRONTEND_SERVER_BINARY,
                                        std::vector<std::string>{"--port", "0", "--root", FRONTEND_DIR},
                                        std::map<std::string, std::string>{},
                                        (root_ / "frontend.out").string());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(root_ / "frontend.out").find('\n') != std::string::npos; }, 20s));
    const std::string first = ReadFile(root_ / "frontend.out");
    const auto colon = first.rfind(':', first.find('\n'));
    front_ = "http://127.0.0.1:" + first.substr(colon + 1, first.find('\n') - colon - 1) + "/";

    std::ofstream(root_ / "bin" / "appsettings.json") << R"({
      "QuanDrel": {
        "WebUrl": ")" << front_ << R"(",
        "LocalUrl": ")" << front_ << R"(",
        "ConnectionCheckUrl": ")" << front_ << R"(index.html",
        "ControllerExe": ".\\)" << tag << "\\\\" << tag << R"(.exe",
        "ControllerArgs": "--port 0",
        "UILoadAcknowledgeSec": 60
      },
      "Services": {"Grpc": {"Ports": [0]},
                   "Crash": {"CrashCan": ")" << front_ << R"(crash"},
                   "Support": {"LogFileCan": ")" << front_ << R"(logs"}},
      "Logging": {"Encrypt": false},
      "Overlay": {"Ports": [0]}
    })";
    env_ = {{"HOME", (root_ / "home").string()},
            {"TMPDIR", (root_ / "tmp").string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"XDG_CONFIG_HOME", (root_ / "home").string()},
            {"XDG_CACHE_HOME", (root_ / "home").string()}};
  }

  void TearDown() override {
    frontend_.reset();
    if (!HasFailure()) fs::remove_all(root_);
  }

  // The text of the run's plain log file.
  std::string Log() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_ / "tmp" / "Kestru" / "log", ec)) {
      if (entry.path().extension() == ".log" && entry.path().filename() != "panic.log") {
        return ReadFile(entry.path());
      }
    }
    return {};
  }

  std::unique_ptr<Child> StartLauncher(const std::vector<std::string>& args, const std::string& out) {
    return std::make_unique<Child>((root_ / "bin" / "kestru").string(), args, env_,
                                   (root_ / out).string());
  }

  fs::path root_;
  std::string front_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Child> frontend_;
};

TEST_F(LauncherTest, StartsControllerLoadsFrontEndHandsOverAndQuitsInOrder) {
  auto launcher = StartLauncher({"--verbose"}, "kestru.out");
  // Start-up: controller connection, loading page, the front end loaded and
  // calling back through the bridge.
  ASSERT_TRUE(WaitFor([&] {
    const auto log = Log();
    return log.find("page loaded url=" + front_) != std::string::npos &&
           log.find("method=acknowledgeStart") != std::string::npos;
  }, 120s)) << Log();
  const std::string log = Log();
  const auto order = [&](std::initializer_list<std::string_view> lines) {
    std::size_t at = 0;
    for (auto line : lines) {
      const auto found = log.find(line, at);
      if (found == std::string::npos) return std::string(line);
      at = found;
    }
    return std::string();
  };
  EXPECT_EQ(order({"quandrel starting", "configuration", "navigate url=https://kestru.invalid/splash.html",
                   "grpc connected", "grpc init attempt=", "result=SUCCESS",
                   "navigate url=https://kestru.invalid/loading.html?url=", "page loaded"}),
            "")
      << log;

  // A second start hands its URL to the first and ends quietly.
  auto second = StartLauncher({"--loadurl", "kestru://run/game/1"}, "second.out");
  EXPECT_EQ(second->Wait(60s), 0);
  EXPECT_TRUE(WaitFor([&] { return Log().find("ignored custom url url=kestru://run/game/1") != std::string::npos; }, 30s))
      << Log();

  // SIGTERM quits in order: the controller is asked to exit and is gone.
  launcher->Signal(SIGTERM);
  EXPECT_EQ(launcher->Wait(60s), 0) << Log();
  const std::string final_log = Log();
  EXPECT_NE(final_log.find("grpc stop svc=grpc exit=true"), std::string::npos) << final_log;
  EXPECT_NE(final_log.find("quandrel exiting restart=false"), std::string::npos) << final_log;
  EXPECT_EQ(final_log.find("[ERR]"), std::string::npos) << final_log;
}

}  // namespace
