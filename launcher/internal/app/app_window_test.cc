// The application's window, tray and quit decisions, driven through a whole
// App::Run with an in-memory desktop, a fake browser engine, no network and
// no controller processes.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "launcher/internal/app/app.h"
#include "launcher/internal/app/lifecycle.h"
#include "launcher/internal/app/shell.h"
#include "launcher/internal/logcrypt/builtin_key.h"
#include "launcher/internal/testsupport/testsupport.h"
#include "launcher/internal/webview/fake_engine.h"
#include "launcher/internal/win/desktop_model.h"
#include "launcher/internal/win/test_support.h"
#include "launcher/internal/win/window_testing.h"

namespace kestru::app {

// Reaches into App for the tests: runs its main-thread operations where they
// belong and sets the state the front end and the controller would set.
// The page the fake engine shows; the bridge accepts its calls.
constexpr std::string_view kPageSource = "https://kestru.invalid/splash.html";

class AppTestPeer {
 public:
  explicit AppTestPeer(App& app) : app_(app) {}

  // Runs `fn` on the main thread and returns its result; every piece of
  // main-thread work queued before it has run by then.
  template <typename F>
  auto OnMain(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto done = std::make_shared<std::promise<R>>();
    auto result = done->get_future();
    app_.shell_->Dispatch([fn = std::move(fn), done]() mutable {
      if constexpr (std::is_void_v<R>) {
        fn();
        done->set_value();
      } else {
        done->set_value(fn());
      }
    });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the main thread did not run the work";
      std::abort();
    }
    return result.get();
  }

  void SetControl(bool uiControl, bool grpcLoaded, bool callToClose = false) {
    app_.frontEnd_.Update([&](FrontEndState& s) {
      s.uiControl = uiControl;
      s.controllerLoaded = grpcLoaded;
      s.callToClose = callToClose;
    });
  }

  FrontEndState State() const { return app_.frontEnd_.Get(); }
  win::Window& window() { return app_.shell_->window(); }
  void Close() { window().Close(); }
  void ShowWindow() {
    OnMain([this] { window().Show(); });
  }
  bool Visible() {
    return OnMain([this] { return window().Visible(); });
  }
  win::Rect Bounds() {
    return OnMain([this] { return window().Bounds(); });
  }
  std::optional<std::pair<int, int>> MinTrackSize() {
    return OnMain([this] { return window().MinTrackSize(); });
  }
  // The page's calls of the shell arrive through the bridge, as the page
  // makes them.
  void ToggleUIMode(int mode, int w, int h) {
    PageCallsHere(std::string(kPageSource),
                  R"({"id":1,"service":"controller","method":"toggleUIMode","args":[)" +
                      std::to_string(mode) + "," + std::to_string(w) + "," + std::to_string(h) +
                      "]}");
    app_.br_->Wait();
  }
  void SetTrayIconMode(int mode, std::optional<std::string> tip) {
    const std::string args = std::to_string(mode) + (tip ? ",\"" + *tip + "\"" : std::string());
    PageCallsHere(
        std::string(kPageSource),
        R"({"id":1,"service":"controller","method":"setTrayIconMode","args":[)" + args + "]}");
    app_.br_->Wait();
  }
  void ShowDevTools() {
    PageCallsHere(std::string(kPageSource),
                  R"({"id":1,"service":"controller","method":"showDevTools","args":[]})");
    app_.br_->Wait();
  }
  void Quit(bool exitController, bool restart, std::vector<std::string> args) {
    app_.life_->Quit(exitController, restart, args);
  }
  // A request of the page, as the web view hands it over.
  void PageCalls(const std::string& source, const std::string& message) {
    OnMain([&] { app_.br_->HandleMessage(source, message); });
  }
  // The same, on the caller's thread: for requests that arrive after the
  // message loop ended.
  void PageCallsHere(const std::string& source, const std::string& message) {
    app_.br_->HandleMessage(source, message);
  }
  // Whether every bridge request finished within `limit`. A request that
  // hangs for ever cannot be joined, so the test run ends there.
  bool BridgeSettles(std::chrono::seconds limit) {
    auto settled = std::async(std::launch::async, [this] { app_.br_->Wait(); });
    if (settled.wait_for(limit) == std::future_status::ready) return true;
    ADD_FAILURE() << "a bridge request still waits after " << limit.count() << " s";
    std::abort();
  }
  std::string Text(std::string_view key) { return app_.msgs_->Text(key); }
  // What the start-up task does first when the network is there.
  std::expected<void, std::string> EnsureController() { return app_.ctrl_->EnsureRunning(false); }
  // Main thread (the relaunch runs there).
  bool ViewClosed() const { return app_.shell_->ViewClosed(); }
  std::string CrashPath() { return app_.paths_.crash; }

 private:
  App& app_;
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A machine whose only interface is loopback: the start-up waits for the
// network and never starts a controller. The first look tells the test that
// the application is up (the window, bridge and web view exist by then).
class OfflineInterfaces : public netcheck::InterfaceSource {
 public:
  std::expected<std::vector<netcheck::Interface>, std::string> List() const override {
    std::call_once(once_, [this] { up_.set_value(); });
    return std::vector<netcheck::Interface>{};
  }
  std::shared_future<void> Up() const { return upFuture_; }

 private:
  mutable std::once_flag once_;
  mutable std::promise<void> up_;
  std::shared_future<void> upFuture_ = up_.get_future().share();
};

// No controller is ever running, and none may be touched.
class NoProcesses : public controller::Platform {
 public:
  std::vector<controller::Pid> ProcessesNamed(std::string_view) override { return {}; }
  std::expected<std::unique_ptr<controller::ChildProcess>, controller::StartFailure> Start(
      const controller::StartRequest&) override {
    return std::unexpected(controller::StartFailure{.message = "no processes in this test"});
  }
  std::vector<controller::TcpListener> ListeningTcp(controller::AddressFamily,
                                                    const std::set<controller::Pid>&) override {
    return {};
  }
  std::vector<controller::PortHolder> ListeningTcpHolders(controller::AddressFamily) override {
    return {};
  }
  bool IsOwnProcess(controller::Pid) override { return true; }
  bool WaitPID(controller::Pid, std::chrono::milliseconds) override { return true; }
  std::expected<void, std::string> Terminate(controller::Pid) override { return {}; }
  std::expected<void, std::string> KillTree(controller::Pid) override { return {}; }
};

// One controller that this launcher starts. It has written a line to its
// error output and ends just as the supervisor lets go of it: the unlucky
// moment at which a crash report used to reach an application being taken
// apart.
class ControllerEndingAtRelease : public controller::Platform {
 public:
  std::vector<controller::Pid> ProcessesNamed(std::string_view) override { return {}; }
  std::expected<std::unique_ptr<controller::ChildProcess>, controller::StartFailure> Start(
      const controller::StartRequest&) override {
    return std::make_unique<Child>();
  }
  std::vector<controller::TcpListener> ListeningTcp(controller::AddressFamily,
                                                    const std::set<controller::Pid>&) override {
    return {};
  }
  std::vector<controller::PortHolder> ListeningTcpHolders(controller::AddressFamily) override {
    return {};
  }
  bool IsOwnProcess(controller::Pid) override { return true; }
  bool WaitPID(controller::Pid, std::chrono::milliseconds) override { return true; }
  std::expected<void, std::string> Terminate(controller::Pid) override { return {}; }
  std::expected<void, std::string> KillTree(controller::Pid) override { return {}; }

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    void Wait() {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return released; });
    }
    void Open() {
      {
        std::lock_guard lock(mu);
        released = true;
      }
      cv.notify_all();
    }
  };
  class Stream : public controller::OutputStream {
   public:
    Stream(Gate& gate, std::string first) : gate_(gate), pending_(std::move(first)) {}
    std::expected<std::size_t, std::string> Read(std::span<char> buffer) override {
      if (!pending_.empty()) {
        const std::size_t n = std::min(buffer.size(), pending_.size());
        std::copy_n(pending_.data(), n, buffer.data());
        pending_.erase(0, n);
        return n;
      }
      gate_.Wait();
      return std::unexpected(std::string("released"));
    }

   private:
    Gate& gate_;
    std::string pending_;
  };
  class Child : public controller::ChildProcess {
   public:
    controller::Pid Id() const override { return 4242; }
    controller::OutputStream& Stdout() override { return out_; }
    controller::OutputStream& Stderr() override { return err_; }
    controller::Exit Wait() override {
      gate_.Wait();
      return controller::Exit{.error = "exit status 2"};
    }
    void Release() override { gate_.Open(); }

   private:
    Gate gate_;
    Stream out_{gate_, ""};
    Stream err_{gate_, "fatal: lost the driver\n"};
  };
};

class NoAdapters : public AdapterSource {
 public:
  std::expected<std::vector<Adapter>, std::string> List() const override {
    return std::vector<Adapter>{};
  }
};

// ICO bytes with one 16-pixel image whose last byte tells icons apart.
std::string Ico(std::uint8_t marker) {
  std::vector<std::uint8_t> image(40, 0);
  image[14] = 32;  // bit count
  image.push_back(marker);
  std::vector<std::uint8_t> out(6 + 16, 0);
  out[2] = 1;  // type: icon
  out[4] = 1;  // one image
  out[6] = 16;
  out[7] = 16;
  out[6 + 6] = 32;
  out[6 + 8] = static_cast<std::uint8_t>(image.size());
  out[6 + 12] = static_cast<std::uint8_t>(out.size());
  out.insert(out.end(), image.begin(), image.end());
  return std::string(out.begin(), out.end());
}

std::optional<std::uint8_t> Marker(const win::Icon& icon) {
  if (!icon || icon->Data.empty()) return std::nullopt;
  return icon->Data.back();
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  return testsupport::Eventually(done, limit, 10ms);
}

std::string EventNeedle(std::string_view type) { return "\"type\":\"" + std::string(type) + "\""; }

class AppWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = config::Load("");
    ASSERT_TRUE(loaded) << loaded.error();
    cfg_ = std::move(loaded->config);
    cfg_.Logging.Encrypt = false;
    cfg_.Logging.Level = "Debug";
    cfg_.Overlay.Enabled = false;
    cfg_.QuanDrel.ConnectionCheckLoop = false;
    cfg_.QuanDrel.ConnectionCheckUrl = "http://127.0.0.1:9/check";
    cfg_.App.InstanceGuid = "appwin-" + fs::path(root_).filename().string();
  }

  void TearDown() override { Finish(); }

  // Starts App::Run on a thread of its own, which becomes the main thread,
  // and waits until the start-up task runs.
  void Start(std::vector<std::string> args = {}, bool waitUntilUp = true) {
    // Each run reads back only its own log.
    std::error_code ec;
    fs::remove_all(fs::path(root_) / "tmp" / "Kestru" / "log", ec);
    exitCode_ = -1;
    Environment env;
    env.exePath = (fs::path(root_) / "bin" / "kestru").string();
    env.tempDir = (fs::path(root_) / "tmp").string();
    env.localDataDir = (fs::path(root_) / "data").string();
    env.args = args;
    env.desktop = desktop_;
    env.newEngine = [this] {
      auto engine = std::make_unique<webview::FakeEngine>(engineLog_, engineScript_);
      engine_ = engine.get();
      engine->SetSource(std::string(kPageSource));
      return engine;
    };
    netcheck::CheckerOptions checks;
    checks.retryInterval = 20ms;
    env.network = std::make_shared<const netcheck::Checker>(interfaces_, checks);
    env.processes = processes_ ? processes_ : std::make_shared<NoProcesses>();
    env.adapters = std::make_shared<NoAdapters>();
    env.startProcess = [this](const std::string& exe, const std::vector<std::string>& a,
                              const std::string& dir) -> std::expected<void, std::string> {
      std::lock_guard lock(mu_);
      started_.push_back({exe, a, dir, !peer_->ViewClosed()});
      if (startFailure_) return std::unexpected(*startFailure_);
      return {};
    };
    env.configDir = (fs::path(root_) / "conf").string();
    if (!brand_.empty()) {
      assets_.clear();
      for (const auto& [name, bytes] : brand_) assets_.push_back({name, bytes});
      env.brandFiles.emplace(assets_);
    }
    LaunchOptions opts;
    opts.HostVersion = "0.0.1";
    opts.Restarted = std::find(args.begin(), args.end(), "--restarted") != args.end();
    // Each start stands for a fresh launcher process.
    win::testing::AllowAnotherWindow();
    app_ = std::make_unique<App>(opts, cfg_, "", std::move(env));
    peer_ = std::make_unique<AppTestPeer>(*app_);
    main_ = std::thread([this] { exitCode_ = app_->Run(); });
    if (waitUntilUp) {
      ASSERT_EQ(interfaces_->Up().wait_for(30s), std::future_status::ready);
    }
  }

  // Waits for Run to return (after a quit or an allowed close).
  bool WaitEnded() {
    if (!main_.joinable()) return true;
    if (!WaitFor([this] { return exitCode_.load() >= 0; }, 60s)) return false;
    main_.join();
    return true;
  }

  // Ends the run if it still goes and returns the text of its log files.
  std::string Finish() {
    if (main_.joinable()) {
      if (exitCode_.load() < 0) peer_->Quit(false, false, {});
      EXPECT_TRUE(WaitEnded());
    }
    peer_.reset();
    app_.reset();  // closes the log
    std::string text;
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(root_) / "tmp" / "Kestru" / "log", ec)) {
      if (e.path().extension() == ".log" && e.path().filename() != "panic.log") {
        files.push_back(e.path());
      }
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) text += ReadFile(f);
    return text;
  }

  // How many events of `type` the page was sent so far.
  int Events(std::string_view type) {
    return peer_->OnMain([&] {
      int n = 0;
      for (const auto& script : engineLog_->evaluated) {
        if (script.find(EventNeedle(type)) != std::string::npos) ++n;
      }
      return n;
    });
  }
  std::string LastEvent(std::string_view type) {
    return peer_->OnMain([&] {
      for (auto it = engineLog_->evaluated.rbegin(); it != engineLog_->evaluated.rend(); ++it) {
        if (it->find(EventNeedle(type)) != std::string::npos) return *it;
      }
      return std::string();
    });
  }
  // Lets the window handle what the desktop posted before now. Each round
  // drains one more hop of follow-up work (a tray event posts a menu command,
  // which emits an event, which queues its script), so a few rounds cover
  // the deepest chain.
  void Settle() {
    for (int round = 0; round < 5; ++round) peer_->OnMain([] {});
  }

  struct Started {
    std::string exe;
    std::vector<std::string> args;
    std::string dir;
    bool browserStillOpen = false;
  };
  std::vector<Started> StartedProcesses() {
    std::lock_guard lock(mu_);
    return started_;
  }

  testsupport::TempDir tmp_{"appwin"};
  const std::string root_ = tmp_.str();
  config::Config cfg_;
  std::map<std::string, std::string> brand_;
  std::vector<brand::Asset> assets_;
  std::shared_ptr<win::DesktopModel> desktop_ = std::make_shared<win::DesktopModel>();
  std::shared_ptr<webview::FakeEngine::Log> engineLog_ =
      std::make_shared<webview::FakeEngine::Log>();
  std::shared_ptr<webview::FakeEngine::Script> engineScript_ =
      std::make_shared<webview::FakeEngine::Script>();
  webview::FakeEngine* engine_ = nullptr;  // owned by the view
  std::shared_ptr<OfflineInterfaces> interfaces_ = std::make_shared<OfflineInterfaces>();
  std::shared_ptr<controller::Platform> processes_;  // none: no controller can start
  win::testing::RuntimeDirFixture runtime_;
  std::unique_ptr<App> app_;
  std::unique_ptr<AppTestPeer> peer_;
  std::thread main_;
  std::atomic<int> exitCode_{-1};
  std::mutex mu_;
  std::vector<Started> started_;
  std::optional<std::string> startFailure_;  // guarded by mu_
};

TEST_F(AppWindowTest, CloseHidesUntilTheFrontEndIsInControlThenAsksIt) {
  Start();
  struct Case {
    bool uiControl, grpcLoaded;
    bool stillVisible;
    int exitByX;
  };
  const Case cases[] = {
      {false, false, false, 0},
      {true, false, false, 0},  // the front end asked, but no controller connection yet
      {false, true, false, 0},
      {true, true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "uiControl=" << c.uiControl << " grpcLoaded=" << c.grpcLoaded);
    peer_->SetControl(c.uiControl, c.grpcLoaded);
    peer_->ShowWindow();
    const int before = Events("exitByX");
    peer_->Close();
    Settle();
    EXPECT_EQ(peer_->Visible(), c.stillVisible);
    EXPECT_EQ(Events("exitByX") - before, c.exitByX);
  }
  EXPECT_NE(LastEvent("exitByX").find("\"msg\":\"User click exit from main windows\""),
            std::string::npos);
  EXPECT_EQ(exitCode_.load(), -1) << "a refused close must not end the launcher";
  EXPECT_TRUE(desktop_->MessageBoxes().empty());
}

TEST_F(AppWindowTest, CloseOnThePartnerSignInPageEndsAndTellsTheControllerToExit) {
  Start();
  peer_->SetControl(true, true);
  peer_->OnMain([this] {
    engine_->SetSource("https://signin.partner.example/login?next=1");
    engineLog_->events->NavigationCompleted({true, 0, 200});
  });
  peer_->Close();
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(exitCode_.load(), 0);
  const std::string log = Finish();
  EXPECT_NE(log.find("grpc stop svc=grpc exit=true"), std::string::npos) << log;
  EXPECT_NE(log.find("quandrel exiting restart=false"), std::string::npos) << log;
  EXPECT_TRUE(StartedProcesses().empty());
}

// Calls that concern only the launcher change its state without any
// controller connection.
TEST_F(AppWindowTest, PageCallsHandOverControlAndAcknowledgeTheStart) {
  Start();
  EXPECT_FALSE(peer_->State().uiControl);
  EXPECT_FALSE(peer_->State().startAcknowledged);
  for (const char* method : {"acknowledgeStart", "enableUIControl"}) {
    const std::string service =
        std::string_view(method) == "acknowledgeStart" ? "controller" : "support";
    peer_->PageCalls(std::string(kPageSource), R"({"id":3,"service":")" + service +
                                                   R"(","method":")" + method + R"(","args":[]})");
  }
  ASSERT_TRUE(peer_->BridgeSettles(20s));
  EXPECT_TRUE(peer_->State().uiControl);
  EXPECT_TRUE(peer_->State().startAcknowledged);
  EXPECT_FALSE(peer_->State().controllerLoaded);
}

TEST_F(AppWindowTest, TrayMenuFollowsTheSettingsAndRoutesItsItems) {
  struct Case {
    const char* name;
    bool open, separator;
    std::optional<bool> restart;
    bool exit;
    std::vector<int> ids;
  };
  const Case cases[] = {
      {"all", true, true, std::nullopt, true, {1, 0, 2, 3}},
      {"restart hidden", true, true, false, true, {1, 0, 3}},
      {"restart only by default", false, false, std::nullopt, false, {2}},
      {"nothing", false, false, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.UI.TrayMenu.ItemOpenVisible = c.open;
    cfg_.UI.TrayMenu.ItemSeparator1Visible = c.separator;
    cfg_.UI.TrayMenu.ItemRestartVisible = c.restart;
    cfg_.UI.TrayMenu.ItemExitVisible = c.exit;
    desktop_ = std::make_shared<win::DesktopModel>();
    interfaces_ = std::make_shared<OfflineInterfaces>();
    Start();
    desktop_->ClickTray(win::kTrayLeftButtonUp);
    desktop_->ClickTray(win::kTrayRightButtonUp);
    desktop_->ClickTray(0x0200);  // mouse move: nothing
    Settle();
    const auto menus = desktop_->Menus();
    if (c.ids.empty()) {
      EXPECT_TRUE(menus.empty());
    } else {
      ASSERT_EQ(menus.size(), 2u);
      std::vector<int> ids;
      for (const auto& item : menus[0]) {
        ids.push_back(item.ID);
        EXPECT_EQ(item.Label.empty(), item.ID == 0) << item.ID;
      }
      EXPECT_EQ(ids, c.ids);
      EXPECT_EQ(menus[0], menus[1]);
    }
    Finish();
  }
}

TEST_F(AppWindowTest, TrayMenuOpenRestartAndUnknownItems) {
  Start();
  peer_->OnMain([this] { peer_->window().Hide(); });
  desktop_->ChooseMenuItem(1);
  desktop_->ClickTray(win::kTrayRightButtonUp);
  Settle();
  EXPECT_TRUE(peer_->Visible());
  EXPECT_EQ(desktop_->Menus()[0][2].Label, "Restart");

  desktop_->ChooseMenuItem(2);
  desktop_->ClickTray(win::kTrayRightButtonUp);
  desktop_->ChooseMenuItem(9);
  desktop_->ClickTray(win::kTrayRightButtonUp);
  Settle();
  EXPECT_EQ(Events("restartFromTray"), 1);
  EXPECT_NE(LastEvent("restartFromTray").find("\"msg\":\"User click restart from tray\""),
            std::string::npos);
  // Restart only tells the front end; the launcher goes on.
  EXPECT_EQ(exitCode_.load(), -1);
  EXPECT_TRUE(StartedProcesses().empty());

  peer_->OnMain([this] { peer_->window().Hide(); });
  const int raises = desktop_->Raises();
  desktop_->ClickTray(win::kTrayLeftDoubleClick);
  Settle();
  EXPECT_TRUE(peer_->Visible());
  EXPECT_EQ(desktop_->Raises(), raises + 1);
}

TEST_F(AppWindowTest, TrayExitAsksWhileTheLauncherDecides) {
  Start();
  desktop_->AnswerConfirm(false);
  desktop_->ChooseMenuItem(3);
  desktop_->ClickTray(win::kTrayRightButtonUp);
  Settle();
  auto boxes = desktop_->MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Request.Text, peer_->Text("ExitDialogDisconnected"));
  EXPECT_EQ(boxes[0].Request.Caption, peer_->Text("ExitDialogTitle"));
  EXPECT_EQ(boxes[0].Request.Buttons, win::MessageBoxButtons::kOkCancel);
  EXPECT_TRUE(boxes[0].Request.Owned);
  EXPECT_EQ(exitCode_.load(), -1) << "Cancel keeps the launcher running";

  desktop_->AnswerConfirm(true);
  desktop_->ChooseMenuItem(3);
  desktop_->ClickTray(win::kTrayRightButtonUp);
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(desktop_->MessageBoxes().size(), 2u);
  const std::string log = Finish();
  EXPECT_NE(log.find("grpc stop svc=grpc exit=true"), std::string::npos) << log;
  EXPECT_NE(log.find("quandrel exiting restart=false"), std::string::npos) << log;
  EXPECT_TRUE(StartedProcesses().empty());
  EXPECT_FALSE(fs::exists(fs::path(root_) / "tmp" / "Kestru" / "restart.arg"));
  EXPECT_FALSE(desktop_->Tray().Added) << "the tray icon is removed at shutdown";
}

TEST_F(AppWindowTest, TrayExitLeavesTheDecisionToTheFrontEndInControl) {
  Start();
  peer_->SetControl(true, true);
  peer_->OnMain([this] { peer_->window().Hide(); });
  desktop_->ChooseMenuItem(3);
  desktop_->ClickTray(win::kTrayRightButtonUp);
  Settle();
  EXPECT_TRUE(desktop_->MessageBoxes().empty());
  EXPECT_EQ(Events("exitFromTray"), 1);
  EXPECT_NE(LastEvent("exitFromTray").find("\"msg\":\"User click exit from tray\""),
            std::string::npos);
  EXPECT_TRUE(peer_->Visible());
  EXPECT_EQ(exitCode_.load(), -1);

  // Once a page asked to close (the partner sign-in), Exit ends without asking.
  peer_->SetControl(true, true, /*callToClose=*/true);
  desktop_->ChooseMenuItem(3);
  desktop_->ClickTray(win::kTrayRightButtonUp);
  ASSERT_TRUE(WaitEnded());
  EXPECT_TRUE(desktop_->MessageBoxes().empty());
  EXPECT_NE(Finish().find("grpc stop svc=grpc exit=true"), std::string::npos);
}

TEST_F(AppWindowTest, BalloonClickOpensItsUrlOnceThenShowsTheWindow) {
  Start();
  const auto balloon = [this](const std::string& method, const std::string& extra) {
    const std::string message = R"({"id":1,"service":"tray","method":")" + method +
                                R"(","args":["Update ready","Version 2 is here",5000)" + extra +
                                "]}";
    const std::size_t before = desktop_->Tray().History.size();
    peer_->PageCalls(std::string(kPageSource), message);
    ASSERT_TRUE(WaitFor([&] { return desktop_->Tray().History.size() > before; }));
  };

  balloon("showUpdateNotification", R"(,"https://kestru.example/update")");
  EXPECT_TRUE(desktop_->Tray().Current.HasInfo);
  EXPECT_EQ(desktop_->Tray().Current.InfoTitle, "Update ready");
  peer_->OnMain([this] { peer_->window().Hide(); });
  desktop_->ClickTray(win::kTrayBalloonClicked);
  Settle();
  EXPECT_EQ(desktop_->ShellOpened(), std::vector<std::string>{"https://kestru.example/update"});
  EXPECT_EQ(Events("traynotificationclick"), 0);
  EXPECT_FALSE(peer_->Visible());

  // The URL is used once; the same balloon clicked again shows the window.
  desktop_->ClickTray(win::kTrayBalloonClicked);
  Settle();
  EXPECT_EQ(desktop_->ShellOpened().size(), 1u);
  EXPECT_EQ(Events("traynotificationclick"), 1);
  EXPECT_TRUE(peer_->Visible());

  balloon("showWarningNotification", "");
  peer_->OnMain([this] { peer_->window().Hide(); });
  desktop_->ClickTray(win::kTrayBalloonClicked);
  Settle();
  EXPECT_EQ(Events("traynotificationclick"), 2);
  const std::string click = LastEvent("traynotificationclick");
  EXPECT_NE(click.find(R"("icon":"Warning","text":"Version 2 is here","title":"Update ready")"),
            std::string::npos)
      << click;
  EXPECT_TRUE(peer_->Visible());
  EXPECT_EQ(desktop_->ShellOpened().size(), 1u);

  // A link the settings refuse is only logged.
  balloon("showUpdateNotification", R"(,"file:///etc/passwd")");
  desktop_->ClickTray(win::kTrayBalloonClicked);
  Settle();
  EXPECT_EQ(desktop_->ShellOpened().size(), 1u);
  EXPECT_EQ(Events("traynotificationclick"), 2);
  const std::string log = Finish();
  EXPECT_NE(log.find("refused to open external link url=file:///etc/passwd"), std::string::npos)
      << log;
}

TEST_F(AppWindowTest, TrayIconModesFallBackToTheDefaultIconAndKeepIt) {
  constexpr std::uint8_t kDefault = 0xD0, kConnected = 0xC2, kApp = 0xA0;
  brand_ = {{"tray.ico", Ico(kDefault)},
            {"tray-connected.ico", Ico(kConnected)},
            {"tray-error.ico", "not an icon"},
            {"app.ico", Ico(kApp)}};
  Start();
  EXPECT_EQ(Marker(desktop_->Tray().Current.IconHandle), kDefault);
  EXPECT_EQ(desktop_->Tray().Current.Tip, cfg_.UI.MainForm.TrayIconTooltip);

  struct Case {
    int mode;
    std::optional<std::string> tooltip;
    std::uint8_t icon;
  };
  const Case cases[] = {
      {2, "Connected", kConnected},  {42, std::nullopt, kDefault},  // not a mode
      {-1, std::nullopt, kDefault},  {6, "Error", kDefault},        // unreadable file
      {5, std::nullopt, kDefault},                                  // no file
      {2, std::nullopt, kConnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    peer_->SetTrayIconMode(c.mode, c.tooltip);
    Settle();
    const auto tray = desktop_->Tray();
    EXPECT_EQ(Marker(tray.Current.IconHandle), c.icon);
    EXPECT_EQ(tray.Current.Tip, c.tooltip.value_or(cfg_.UI.MainForm.TrayIconTooltip));
  }
}

TEST_F(AppWindowTest, TrayIconFallsBackToTheApplicationIconWithoutADefault) {
  brand_ = {{"tray-connected.ico", Ico(0xC2)}, {"app.ico", Ico(0xA0)}};
  Start();
  EXPECT_EQ(Marker(desktop_->Tray().Current.IconHandle), 0xA0);
  peer_->SetTrayIconMode(3, std::nullopt);
  Settle();
  EXPECT_EQ(Marker(desktop_->Tray().Current.IconHandle), 0xA0);
  peer_->SetTrayIconMode(2, std::nullopt);
  Settle();
  EXPECT_EQ(Marker(desktop_->Tray().Current.IconHandle), 0xC2);
}

TEST_F(AppWindowTest, TaskbarRecreationAddsTheTrayIconAgain) {
  Start();
  desktop_->RecreateTaskbar();
  Settle();
  int adds = 0;
  for (const auto& [action, record] : desktop_->Tray().History)
    adds += action == win::TrayAction::kAdd;
  EXPECT_EQ(adds, 2);
}

TEST_F(AppWindowTest, SmallWindowModeKeepsTheFirstSavedRectangle) {
  desktop_->SetGeometry({.WorkArea = {0, 0, 2560, 1400}, .Dpi = 144, .Headed = false});
  Start();
  const win::Rect normal = peer_->Bounds();
  const auto normalMin = peer_->MinTrackSize();
  ASSERT_TRUE(normalMin);
  EXPECT_EQ(*normalMin, std::make_pair(cfg_.QuanDrel.MinFormWidth * 3 / 2,
                                       cfg_.QuanDrel.MinFormHeight * 3 / 2));

  peer_->ToggleUIMode(1, 400, 301);
  Settle();
  // 400 x 301 at 144 dpi, in the bottom-right corner of the work area.
  const win::Rect small{2560 - 600, 1400 - 451, 2560, 1400};
  EXPECT_EQ(peer_->Bounds(), small);
  EXPECT_FALSE(peer_->MinTrackSize());

  // The user moves the small window; asking for mode 1 again changes nothing.
  peer_->OnMain([this] { peer_->window().SetBounds(10, 10, 300, 200); });
  peer_->ToggleUIMode(1, 500, 500);
  Settle();
  EXPECT_EQ(peer_->Bounds(), (win::Rect{10, 10, 310, 210}));

  peer_->ToggleUIMode(0, 0, 0);
  Settle();
  EXPECT_EQ(peer_->Bounds(), normal);
  EXPECT_EQ(peer_->MinTrackSize(), normalMin);

  peer_->ToggleUIMode(7, 100, 100);
  peer_->ToggleUIMode(0, 0, 0);
  Settle();
  EXPECT_EQ(peer_->Bounds(), normal);
  const std::string log = Finish();
  EXPECT_NE(log.find("unsupported UI mode mode=7"), std::string::npos) << log;
}

// The browser pipe cannot open a developer tools window: asking is allowed
// only when enabled, and the refusal is a warning, never a crash or a hang.
TEST_F(AppWindowTest, DeveloperToolsOpenOnlyWhenAllowed) {
  engineScript_->devToolsError = "the developer tools window is not available";
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    cfg_.WebView.DevTools = allowed;
    engineLog_ = std::make_shared<webview::FakeEngine::Log>();
    interfaces_ = std::make_shared<OfflineInterfaces>();
    Start();
    peer_->ShowDevTools();
    Settle();
    const auto calls = peer_->OnMain([this] { return engineLog_->calls; });
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "devtools"), allowed ? 1 : 0);
    const std::string log = Finish();
    EXPECT_EQ(log.find("devtools requested but disabled in this build") != std::string::npos,
              !allowed);
    EXPECT_EQ(log.find("developer tools not opened") != std::string::npos, allowed) << log;
    EXPECT_EQ(log.find("[ERR]"), std::string::npos) << log;
  }
}

TEST_F(AppWindowTest, QuitWithRestartWritesArgumentsAndRelaunchesOnce) {
  Start({"--verbose", "--restarted", "kestru://run/x", "--restarted"});
  peer_->Quit(true, true, {"cleancef", "cleanlqnc"});
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(exitCode_.load(), 0);
  EXPECT_EQ(ReadFile(fs::path(root_) / "tmp" / "Kestru" / "restart.arg"),
            "cleancef\r\ncleanlqnc\r\n");
  const auto started = StartedProcesses();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].exe, (fs::path(root_) / "bin" / "kestru").string());
  EXPECT_EQ(started[0].args,
            (std::vector<std::string>{"--verbose", "kestru://run/x", "--restarted"}));
  EXPECT_EQ(started[0].dir, (fs::path(root_) / "bin").string());
  // The new launcher's browser gets the profile folder to itself.
  EXPECT_FALSE(started[0].browserStillOpen);
  const std::string log = Finish();
  EXPECT_NE(log.find("grpc stop svc=grpc exit=true"), std::string::npos) << log;
  EXPECT_NE(log.find("quandrel exiting restart=true"), std::string::npos) << log;
}

// A file picker request whose dialog can no longer be shown (the message
// loop has ended) settles at once instead of holding the shutdown for ever.
TEST_F(AppWindowTest, FilePickerAskedAfterTheLoopEndedSettles) {
  Start();
  peer_->Quit(false, false, {});
  ASSERT_TRUE(WaitEnded());
  peer_->PageCallsHere(
      std::string(kPageSource),
      R"({"id":7,"service":"browser","method":"launchFilePickerDialog","args":["/tmp"]})");
  EXPECT_TRUE(peer_->BridgeSettles(20s));
  EXPECT_TRUE(desktop_->OpenFileRequests().empty());
  const std::string log = Finish();
  EXPECT_EQ(log.find("handler panic"), std::string::npos) << log;
}

// After a web view crash the controller is left running for the next
// launcher; if it ends while this one is being taken apart, its crash report
// must not reach the application (under the sanitizers a late report is a
// use after free).
TEST_F(AppWindowTest, ControllerEndingAtTeardownIsNotReportedToTheGoneApplication) {
  processes_ = std::make_shared<ControllerEndingAtRelease>();
  Start();
  ASSERT_TRUE(peer_->EnsureController().has_value());
  peer_->OnMain([this] { engineLog_->events->ProcessFailed(1); });
  ASSERT_TRUE(WaitEnded());
  const std::string log = Finish();
  EXPECT_NE(log.find("leaving controller running"), std::string::npos) << log;
  EXPECT_EQ(log.find("controller exited unexpectedly"), std::string::npos) << log;
}

// A build whose log key is the development key says so once, at the start:
// anyone with the sources can read what it logs.
TEST_F(AppWindowTest, DevelopmentLogKeyIsReportedOnceAtTheStart) {
  if (!logcrypt::UsingDevelopmentKey()) GTEST_SKIP() << "built with a log key of its own";
  Start();
  const std::string log = Finish();
  const std::string_view warning = "[WRN] log files are encrypted for the development key";
  std::size_t count = 0;
  for (auto at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << log;
  EXPECT_LT(log.find("quandrel starting"), log.find(warning)) << log;
}

// The temporary folder holds the restart arguments, the crash record and the
// log; one that another local user made first is not used (nor anything in
// it read), and the start fails as when the log cannot be created.
TEST_F(AppWindowTest, TemporaryFolderOfAnotherUserStopsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const fs::path folder = fs::path(root_) / "tmp" / "Kestru";
  fs::create_directories(folder);
  std::ofstream(folder / "restart.arg") << "cleancef\r\n";
  ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
  fs::create_directories(fs::path(root_) / "data" / "Kestru" / "webview");

  Start({}, /*waitUntilUp=*/false);
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(exitCode_.load(), 1);
  const auto boxes = desktop_->MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].Request.Text.starts_with("Cannot create log file:\n"))
      << boxes[0].Request.Text;
  EXPECT_NE(boxes[0].Request.Text.find("belongs to another user"), std::string::npos);
  EXPECT_EQ(ReadFile(folder / "restart.arg"), "cleancef\r\n") << "nothing in it is read";
  EXPECT_TRUE(fs::exists(fs::path(root_) / "data" / "Kestru" / "webview"));
  EXPECT_FALSE(fs::exists(folder / "log"));
}

// A fatal web view error ends the launcher with exit code 1 through the
// ordered shutdown (the controller told to exit, the log closed), after the
// alert; it does not end the process under the running threads.
TEST_F(AppWindowTest, FatalWebViewErrorQuitsInOrderWithExitCodeOne) {
  struct Case {
    const char* name;
    bool atCreation;
    std::string alertStart;
  };
  const Case cases[] = {
      {"browser cannot start", true, "Microsoft Edge WebView2 Runtime could not be started."},
      {"browser gone later", false, "Microsoft Edge WebView2 Runtime stopped unexpectedly."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_ = std::make_shared<win::DesktopModel>();
    interfaces_ = std::make_shared<OfflineInterfaces>();
    engineScript_ = std::make_shared<webview::FakeEngine::Script>();
    if (c.atCreation) engineScript_->createError = "no browser here";
    Start({}, /*waitUntilUp=*/!c.atCreation);
    if (!c.atCreation) peer_->OnMain([this] { engineLog_->events->Fatal("pipe closed"); });
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(exitCode_.load(), 1);
    const auto boxes = desktop_->MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].Request.Text.starts_with(c.alertStart)) << boxes[0].Request.Text;
    const std::string log = Finish();
    EXPECT_NE(log.find("webview2 fatal error"), std::string::npos) << log;
    EXPECT_NE(log.find("grpc stop svc=grpc exit=true"), std::string::npos) << log;
    EXPECT_NE(log.find("quandrel exiting restart=false"), std::string::npos) << log;
    EXPECT_TRUE(StartedProcesses().empty());
  }
}

// When the new launcher cannot be started, the failure is logged and this
// one still ends (and has given up the single-instance guard).
TEST_F(AppWindowTest, RelaunchThatCannotStartIsLoggedAndTheLauncherStillEnds) {
  {
    std::lock_guard lock(mu_);
    startFailure_ = "exec /opt/kestru/kestru: No such file or directory";
  }
  Start();
  peer_->Quit(true, true, {});
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(exitCode_.load(), 0);
  EXPECT_EQ(StartedProcesses().size(), 1u);
  const std::string log = Finish();
  EXPECT_NE(log.find("quandrel exiting restart=true"), std::string::npos) << log;
  EXPECT_NE(log.find("restart failed err=\"exec /opt/kestru/kestru: No such file or directory\""),
            std::string::npos)
      << log;
  // The guard is free again: another start takes it.
  auto again = win::AcquireInstance(cfg_.App.InstanceGuid);
  EXPECT_TRUE(again.Acquired);
}

TEST_F(AppWindowTest, WebViewProcessFailuresRestartOnlyForTheMainProcesses) {
  struct Case {
    int kind;
    const char* name;
    bool restarts;
  };
  const Case cases[] = {
      {0, "BrowserProcessExited", true},
      {1, "RenderProcessExited", true},
      {2, "RenderProcessUnresponsive", true},
      {3, "FrameRenderProcessExited", false},
      {4, "UtilityProcessExited", false},
      {6, "GpuProcessExited", false},
      {5, "ProcessExited", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_ = std::make_shared<win::DesktopModel>();
    interfaces_ = std::make_shared<OfflineInterfaces>();
    {
      std::lock_guard lock(mu_);
      started_.clear();
    }
    Start();
    const std::string crashFile = peer_->CrashPath();
    peer_->OnMain([this, &c] { engineLog_->events->ProcessFailed(c.kind); });
    if (c.restarts) {
      ASSERT_TRUE(WaitEnded());
      ASSERT_EQ(StartedProcesses().size(), 1u);
      EXPECT_FALSE(StartedProcesses()[0].browserStillOpen);
      const std::string record = ReadFile(crashFile);
      EXPECT_NE(record.find(std::string("\"Status\":\"") + c.name + "\""), std::string::npos)
          << record;
      const std::string log = Finish();
      EXPECT_NE(log.find(std::string("webview process failed, restarting kind=") + c.name),
                std::string::npos)
          << log;
      // The controller keeps running for the next launcher.
      EXPECT_NE(log.find("grpc stop svc=grpc exit=false"), std::string::npos) << log;
      EXPECT_NE(log.find("leaving controller running"), std::string::npos) << log;
    } else {
      Settle();
      EXPECT_EQ(exitCode_.load(), -1);
      EXPECT_FALSE(fs::exists(crashFile));
      const std::string log = Finish();
      EXPECT_NE(log.find(std::string("webview helper process failed (ignored) kind=") + c.name),
                std::string::npos)
          << log;
      EXPECT_TRUE(StartedProcesses().empty());
    }
    std::error_code ec;
    fs::remove(crashFile, ec);
  }
}

}  // namespace
}  // namespace kestru::app
