// The page's service table: every page call reaches the part it concerns,
// with each argument in its place, and a call that fails rejects with its
// error text. The parts are fakes that write each call they see into one
// log, so a call routed to the wrong part or an argument read from the wrong
// position shows up as a different line.

#include "launcher/internal/app/services.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/internal/app/recovery.h"
#include "launcher/internal/json/read.h"
#include "launcher/internal/win/types.h"

namespace kestru::app {
namespace {

constexpr std::string_view kPage = "https://page.test/index.html";

std::string Text(const std::string& s) { return s; }
std::string Text(bool b) { return b ? "true" : "false"; }
std::string Text(int n) { return std::to_string(n); }
std::string Text(const std::optional<std::string>& s) { return s ? *s : "none"; }
std::string Text(const std::vector<std::string>& list) {
  std::string out = "[";
  for (const auto& item : list) out += (out.size() > 1 ? "," : "") + item;
  return out + "]";
}

// "part.Method(a, b, ...)".
template <typename... A>
std::string Line(std::string_view call, const A&... args) {
  const std::vector<std::string> texts{Text(args)...};
  std::string out(call);
  out += "(";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i > 0 ? ", " : "") + texts[i];
  return out + ")";
}

// What the fakes were asked, in order; handlers run on the bridge's tasks.
class CallLog {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class FakeController final : public grpcclient::ControllerCalls {
 public:
  explicit FakeController(CallLog& log) : log_(log) {}

  // When set, the calls that answer the page fail with this text.
  std::optional<std::string> failure;

  void Exit() override { log_.Add(Line("controller.Exit")); }

  std::string DeviceID() const override { return "device-1"; }
  std::string TenantID() const override { return "tenant-2"; }
  std::string AccessToken() const override { return "token-3"; }
  std::string Version() const override { return "4.0.4"; }
  std::string GameSessionID() const override { return "session-5"; }
  std::string LogFileDir() const override { return "/logs/6"; }
  std::string LastError() const override { return "error-7"; }
  std::int32_t LogLevel() const override { return 8; }

  void GetHeartBeat() override { log_.Add(Line("controller.GetHeartBeat")); }
  bool SendHeartbeat() override { return true; }
  void GetNotifications() override { log_.Add(Line("controller.GetNotifications")); }

  void LaunchGame(grpcclient::LaunchArgs a) override {
    log_.Add(Line("controller.LaunchGame", a.appMetaId, a.deviceId, a.configId, a.isCustomGame,
                  a.routes, a.gameName, a.configName, a.matchId, a.noStartGameRequested,
                  a.forceMultipath));
  }
  void StopGame() override { log_.Add(Line("controller.StopGame")); }
  void GetCurrentGameSessionID() override { log_.Add(Line("controller.GetCurrentGameSessionID")); }
  std::expected<json::Value, grpcclient::CallError> ResetCachePath() override {
    log_.Add(Line("controller.ResetCachePath"));
    if (failure) return std::unexpected(grpcclient::CallError::Host(*failure));
    json::Value answer = json::Value::Map();
    answer.Set("result", 0).Set("resultMsg", "reset");
    return answer;
  }
  void StreamWindowedStats(std::int32_t minutes) override {
    log_.Add(Line("controller.StreamWindowedStats", minutes));
  }
  void StreamLatestWindowedStats(std::int32_t minutes) override {
    log_.Add(Line("controller.StreamLatestWindowedStats", minutes));
  }
  void StopPingStats() override { log_.Add(Line("controller.StopPingStats")); }
  void WindowedStats(std::int32_t minutes) override {
    log_.Add(Line("controller.WindowedStats", minutes));
  }
  void GetGameSessionCounters() override { log_.Add(Line("controller.GetGameSessionCounters")); }
  void SortByPing() override { log_.Add(Line("controller.SortByPing")); }
  void GetTraceroute(std::string target) override {
    log_.Add(Line("controller.GetTraceroute", target));
  }

  void SendToken(std::string user, std::string access, std::string refresh,
                 std::string type) override {
    log_.Add(Line("controller.SendToken", user, access, refresh, type));
  }
  void GetToken() override { log_.Add(Line("controller.GetToken")); }
  std::expected<grpcclient::TokenResult, grpcclient::CallError> GetTokenAsync(
      int seconds) override {
    log_.Add(Line("controller.GetTokenAsync", seconds));
    if (failure) return std::unexpected(grpcclient::CallError::Host(*failure));
    return grpcclient::TokenResult{.responseCode = 0, .token = "fresh"};
  }
  void Logout() override { log_.Add(Line("controller.Logout")); }
  void SetAccountType(std::string type) override {
    log_.Add(Line("controller.SetAccountType", type));
  }
  std::expected<void, grpcclient::CallError> LoadDevices() override {
    log_.Add(Line("controller.LoadDevices"));
    return outcome();
  }

  void LoadInstalledGames() override { log_.Add(Line("controller.LoadInstalledGames")); }
  void ForceLoadInstalledGames() override { log_.Add(Line("controller.ForceLoadInstalledGames")); }
  void StreamUpdateInstalledGames() override {
    log_.Add(Line("controller.StreamUpdateInstalledGames"));
  }
  void SearchForGame(std::string device, std::string path) override {
    log_.Add(Line("controller.SearchForGame", device, path));
  }
  void CancelSearchForGame(std::string device) override {
    log_.Add(Line("controller.CancelSearchForGame", device));
  }
  void SetAppAutoStart(std::string app, std::string config, std::string cover, std::string name,
                       bool allow) override {
    log_.Add(Line("controller.SetAppAutoStart", app, config, cover, name, allow));
  }
  void SetAppDefaultAutoHookConfig(std::string app, std::string config, bool hook) override {
    log_.Add(Line("controller.SetAppDefaultAutoHookConfig", app, config, hook));
  }

  void CheckForUpdate() override { log_.Add(Line("controller.CheckForUpdate")); }
  void StreamUpdate() override { log_.Add(Line("controller.StreamUpdate")); }
  std::expected<void, grpcclient::CallError> CancelUpdate() override {
    log_.Add(Line("controller.CancelUpdate"));
    return outcome();
  }

  void GetLocalSettings() override { log_.Add(Line("controller.GetLocalSettings")); }
  void SetLocalSettings(bool start, std::int32_t timeout, std::string language) override {
    log_.Add(Line("controller.SetLocalSettings", start, timeout, language));
  }
  void SetLanguage(std::string language) override {
    log_.Add(Line("controller.SetLanguage", language));
  }
  void GetDSCP() override { log_.Add(Line("controller.GetDSCP")); }
  void SetDSCP(std::int32_t value) override { log_.Add(Line("controller.SetDSCP", value)); }
  void SetStatsOnlyMode(bool on) override { log_.Add(Line("controller.SetStatsOnlyMode", on)); }
  void ToggleAllAutoHook(std::string device, bool on) override {
    log_.Add(Line("controller.ToggleAllAutoHook", device, on));
  }
  void ToggleAutoDisconnect(std::string device, bool on) override {
    log_.Add(Line("controller.ToggleAutoDisconnect", device, on));
  }
  void ToggleExcludeVPNTraffic(std::string device, bool on) override {
    log_.Add(Line("controller.ToggleExcludeVPNTraffic", device, on));
  }
  void SetProxyPort(std::string device, std::int32_t port) override {
    log_.Add(Line("controller.SetProxyPort", device, port));
  }

  void Log(std::int32_t code, std::string message) override {
    log_.Add(Line("controller.Log", code, message));
  }
  std::expected<void, grpcclient::CallError> UploadLogFile(std::string url, std::string user,
                                                           std::string password,
                                                           std::string token) override {
    log_.Add(Line("controller.UploadLogFile", url, user, password, token));
    return outcome();
  }
  void GetInitServerNotice() override { log_.Add(Line("controller.GetInitServerNotice")); }

 private:
  std::expected<void, grpcclient::CallError> outcome() const {
    if (failure) return std::unexpected(grpcclient::CallError::Host(*failure));
    return {};
  }

  CallLog& log_;
};

class FakeWindow final : public PageWindow {
 public:
  explicit FakeWindow(CallLog& log) : log_(log) {}

  std::optional<std::string> openFailure;  // OpenExternal fails with it
  std::string picked;                      // what the user chooses in PickFile
  bool pickerWaitEnded = false;            // PickFile's wait had ended when it was called

  void ToggleUIMode(int mode, int width, int height) override {
    log_.Add(Line("window.ToggleUIMode", mode, width, height));
  }
  void SetTrayIconMode(int mode, const std::optional<std::string>& tooltip) override {
    log_.Add(Line("window.SetTrayIconMode", mode, tooltip));
  }
  void ShowDevTools() override { log_.Add(Line("window.ShowDevTools")); }
  void ShowBalloon(TrayNote note, int flags, int timeout) override {
    log_.Add(Line("window.ShowBalloon", note.title, note.text, note.icon, note.url, flags, timeout));
  }
  void Minimize() override { log_.Add(Line("window.Minimize")); }
  std::expected<void, std::string> OpenExternal(const std::string& url) override {
    log_.Add(Line("window.OpenExternal", url));
    if (openFailure) return std::unexpected(*openFailure);
    return {};
  }
  std::string PickFile(const std::string& dir, const ctx::Context& until) override {
    log_.Add(Line("window.PickFile", dir));
    pickerWaitEnded = until.Done();
    return picked;
  }

 private:
  CallLog& log_;
};

class FakeLifecycle final : public PageLifecycle {
 public:
  explicit FakeLifecycle(CallLog& log) : log_(log) {}

  void Quit(bool exitController, bool restart,
            const std::vector<std::string>& restartArgs) override {
    log_.Add(Line("lifecycle.Quit", exitController, restart, restartArgs));
  }
  void AddRestartArg(std::string_view arg) override {
    log_.Add(Line("lifecycle.AddRestartArg", std::string(arg)));
  }
  void SendSupportLogs() override { log_.Add(Line("lifecycle.SendSupportLogs")); }

 private:
  CallLog& log_;
};

// Keeps the scripts the bridge sends to a page of the allowed origin.
class PageSink final : public bridge::ScriptSink {
 public:
  void EvalOnMainThread(std::string script,
                        std::function<bool(std::string_view)> admit) override {
    if (admit(kPage)) scripts_.Add(std::move(script));
  }
  std::vector<std::string> Take() { return scripts_.Take(); }

 private:
  CallLog scripts_;  // the scripts the page ran, in order
};

// What the page got back from one call.
struct PageReply {
  bool answered = false;  // a reply came at all
  bool ok = false;
  nlohmann::json value;               // the answer, or the rejection's text
  std::vector<nlohmann::json> events;  // sent while the call ran
};

class ServicesTest : public ::testing::Test {
 protected:
  ServicesTest() {
    cfg_.QuanDrel.Tenant = "tenant-of-config";
    cfg_.QuanDrel.Debug = true;
    cfg_.QuanDrel.GuiConfig.Brand = "brand-x";
    cfg_.UI.MainForm.AppName = "App Name";
    RegisterServices(*bridge_, ServiceParts{cfg_, "9.8.7",
                                            logging::Logger(records_, logging::Level::kDebug),
                                            scope_.context(), controller_, window_, frontEnd_,
                                            life_, net_});
  }

  // Calls `service.method(args...)` as the page does and waits for the reply.
  PageReply Call(std::string_view service, std::string_view method, std::string_view args) {
    const std::int64_t id = ++lastId_;
    bridge_->HandleMessage(kPage, R"({"id":)" + std::to_string(id) + R"(,"service":")" +
                                      std::string(service) + R"(","method":")" +
                                      std::string(method) + R"(","args":)" +
                                      std::string(args) + "}");
    bridge_->Wait();
    PageReply reply;
    const auto opening = [](std::string script) {
      script.pop_back();  // the closing parenthesis
      return script;
    };
    const std::string eventStart = opening(bridge_->EventScript(""));
    const std::string okStart = opening(bridge_->ReplyScript(id, true, ""));
    const std::string failStart = opening(bridge_->ReplyScript(id, false, ""));
    for (const std::string& script : sink_->Take()) {
      const auto inner = [&](const std::string& start) -> std::optional<nlohmann::json> {
        if (!script.starts_with(start) || !script.ends_with(")")) return std::nullopt;
        return json::Parse(
            std::string_view(script).substr(start.size(), script.size() - start.size() - 1));
      };
      if (auto event = inner(eventStart)) {
        reply.events.push_back(*event);
      } else if (auto value = inner(okStart)) {
        reply = {true, true, *value, std::move(reply.events)};
      } else if (auto error = inner(failStart)) {
        reply = {true, false, *error, std::move(reply.events)};
      } else {
        ADD_FAILURE() << "unexpected script: " << script;
      }
    }
    return reply;
  }

  CallLog calls_;
  FakeController controller_{calls_};
  FakeWindow window_{calls_};
  FakeLifecycle life_{calls_};
  FrontEnd frontEnd_;
  nettest::Service net_{nettest::ServiceDeps{}};
  config::Config cfg_;
  std::shared_ptr<logging::MemorySink> records_ = std::make_shared<logging::MemorySink>();
  ctx::Scope scope_{ctx::Context::Background()};
  std::shared_ptr<PageSink> sink_ = std::make_shared<PageSink>();
  // Last: joins its running handlers before the parts go.
  std::unique_ptr<bridge::Bridge> bridge_ = std::make_unique<bridge::Bridge>(
      logging::Logger(), std::vector<std::string>{"https://page.test"}, sink_);
  std::int64_t lastId_ = 0;
};

TEST_F(ServicesTest, EachCallReachesItsPartWithItsArguments) {
  const std::string info = Text(win::kBalloonInfo);
  const std::string warning = Text(win::kBalloonWarning);
  const std::string error = Text(win::kBalloonError);
  const std::string cleanBoth = Text(std::vector<std::string>{std::string(kCleanWebView),
                                                              std::string(kCleanController)});
  struct Case {
    std::string service, method, args;
    std::string call;  // the one call the parts see
  };
  const std::vector<Case> cases = {
      {"controller", "sendToken", R"(["user", "access", "refresh", "kind"])",
       "controller.SendToken(user, access, refresh, kind)"},
      {"controller", "loadDevices", "[]", "controller.LoadDevices()"},
      {"controller", "launchGame",
       R"(["app", "dev", "cfg", true, ["r1", "r2"], "game", "cfg name", "match", false, true])",
       "controller.LaunchGame(app, dev, cfg, true, [r1,r2], game, cfg name, match, false, true)"},
      {"controller", "launchGame",
       R"(["app", "dev", "cfg", false, "r1", "game", "cfg name", "match", true, false])",
       "controller.LaunchGame(app, dev, cfg, false, [r1], game, cfg name, match, true, false)"},
      {"controller", "launchGame", R"(["app"])",
       "controller.LaunchGame(app, , , false, [], , , , false, false)"},
      {"controller", "stopGame", "[]", "controller.StopGame()"},
      {"controller", "streamWindowedStats", "[5]", "controller.StreamWindowedStats(5)"},
      {"controller", "streamLatestWindowedStats", R"(["7"])",
       "controller.StreamLatestWindowedStats(7)"},
      {"controller", "stopPingStats", "[]", "controller.StopPingStats()"},
      {"controller", "getCurrentGameSessionID", "[]", "controller.GetCurrentGameSessionID()"},
      {"controller", "windowedStats", "[15]", "controller.WindowedStats(15)"},
      {"controller", "windowedStats", "[]", "controller.WindowedStats(0)"},
      {"controller", "loadInstalledGames", "[]", "controller.LoadInstalledGames()"},
      {"controller", "forceloadInstalledGames", "[]", "controller.ForceLoadInstalledGames()"},
      {"controller", "sortByPing", "[]", "controller.SortByPing()"},
      {"controller", "getTraceroute", R"(["192.0.2.1"])", "controller.GetTraceroute(192.0.2.1)"},
      {"controller", "getGameSessionCounters", "[]", "controller.GetGameSessionCounters()"},
      {"controller", "streamUpdateInstalledGames", "[]", "controller.StreamUpdateInstalledGames()"},
      {"controller", "setAppAutoStart", R"(["app", "cfg", "cover", "name", true])",
       "controller.SetAppAutoStart(app, cfg, cover, name, true)"},
      {"controller", "setAppDefaultAutoHookConfig", R"(["app", "cfg", "true"])",
       "controller.SetAppDefaultAutoHookConfig(app, cfg, true)"},
      {"controller", "logout", "[]", "controller.Logout()"},
      {"controller", "exit", "[]", "controller.Exit()"},
      {"controller", "getToken", "[]", "controller.GetToken()"},
      {"controller", "checkForUpdate", "[]", "controller.CheckForUpdate()"},
      {"controller", "streamUpdate", "[]", "controller.StreamUpdate()"},
      {"controller", "getLocalSettings", "[]", "controller.GetLocalSettings()"},
      {"controller", "setLocalSettings", R"([true, 30, "de"])",
       "controller.SetLocalSettings(true, 30, de)"},
      {"controller", "setLocalSettings", "[false]", "controller.SetLocalSettings(false, -1, )"},
      {"controller", "getInitServerNotice", "[]", "controller.GetInitServerNotice()"},
      {"controller", "cancelUpdate", "[]", "controller.CancelUpdate()"},
      {"controller", "setDSCP", "[46]", "controller.SetDSCP(46)"},
      {"controller", "getDSCP", "[]", "controller.GetDSCP()"},
      {"controller", "setStatsOnlyMode", "[1]", "controller.SetStatsOnlyMode(true)"},
      {"controller", "setLanguage", R"(["fr"])", "controller.SetLanguage(fr)"},
      {"controller", "uploadLogFile", R"(["https://up.test/", "name", "secret", "tok"])",
       "controller.UploadLogFile(https://up.test/, name, secret, tok)"},
      {"controller", "log", R"([3, "from the page"])", "controller.Log(3, from the page)"},
      {"controller", "getHeartBeat", "[]", "controller.GetHeartBeat()"},
      {"controller", "setAccountType", R"(["pro"])", "controller.SetAccountType(pro)"},
      {"controller", "toggleAllAutoHook", R"(["dev", true])",
       "controller.ToggleAllAutoHook(dev, true)"},
      {"controller", "toggleAutoDisconnect", R"(["dev", true])",
       "controller.ToggleAutoDisconnect(dev, true)"},
      {"controller", "toggleExcludeVPNTraffic", R"(["dev", true])",
       "controller.ToggleExcludeVPNTraffic(dev, true)"},
      {"controller", "setProxyPort", R"(["dev", 8080])", "controller.SetProxyPort(dev, 8080)"},
      {"controller", "searchForGame", R"(["dev", "/games"])",
       "controller.SearchForGame(dev, /games)"},
      {"controller", "cancelSearchForGame", R"(["dev"])", "controller.CancelSearchForGame(dev)"},
      {"controller", "getNotifications", "[]", "controller.GetNotifications()"},
      // The page's own calls in the controller's table go to the window.
      {"controller", "toggleUIMode", "[1, 640, 480]", "window.ToggleUIMode(1, 640, 480)"},
      {"controller", "toggleUIMode", "[]", "window.ToggleUIMode(0, 0, 0)"},
      {"controller", "setTrayIconMode", R"([2, "busy"])", "window.SetTrayIconMode(2, busy)"},
      {"controller", "setTrayIconMode", "[1]", "window.SetTrayIconMode(1, none)"},
      {"controller", "showDevTools", "[]", "window.ShowDevTools()"},
      {"support", "sendLogFiles", "[]", "lifecycle.SendSupportLogs()"},
      {"support", "restartQuandrel", "[]", "lifecycle.Quit(true, true, [])"},
      {"support", "cleanRestartQuandrel", "[]", "lifecycle.Quit(true, true, " + cleanBoth + ")"},
      {"support", "cleanCEFSharpCache", "[]", "lifecycle.AddRestartArg(cleancef)"},
      {"support", "cleanWebViewCache", "[]", "lifecycle.AddRestartArg(cleancef)"},
      {"support", "cleanLQNCCache", "[]", "lifecycle.AddRestartArg(cleanlqnc)"},
      {"support", "cleanExitQuandrel", "[]", "lifecycle.Quit(true, false, " + cleanBoth + ")"},
      {"support", "exitQuandrel", "[]", "lifecycle.Quit(true, false, [])"},
      {"support", "minimizeQuandrel", "[]", "window.Minimize()"},
      {"browser", "launchDefaultBrowser", R"(["https://link.test/a"])",
       "window.OpenExternal(https://link.test/a)"},
      {"tray", "showInfoNotification", R"(["Title", "Body", 5000, "https://ignored.test/"])",
       "window.ShowBalloon(Title, Body, Info, , " + info + ", 5000)"},
      {"tray", "showWarningNotification", R"(["Title", "Body", 6000])",
       "window.ShowBalloon(Title, Body, Warning, , " + warning + ", 6000)"},
      {"tray", "showErrorNotification", R"(["Title", "Body"])",
       "window.ShowBalloon(Title, Body, Error, , " + error + ", 0)"},
      {"tray", "showUpdateNotification", R"(["Title", "Body", 7000, "https://update.test/"])",
       "window.ShowBalloon(Title, Body, Info, https://update.test/, " + info + ", 7000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + "." + c.method + c.args);
    const PageReply reply = Call(c.service, c.method, c.args);
    EXPECT_TRUE(reply.answered);
    EXPECT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, nullptr);
    EXPECT_TRUE(reply.events.empty());
    EXPECT_EQ(calls_.Take(), std::vector<std::string>{c.call});
  }
}

TEST_F(ServicesTest, GettersAnswerWhatTheirPartHolds) {
  struct Case {
    std::string service, method;
    nlohmann::json answer;
  };
  const std::vector<Case> cases = {
      {"controller", "getDeviceID", "device-1"},
      {"controller", "getTenantID", "tenant-2"},
      {"controller", "getAccessToken", "token-3"},
      {"controller", "getVersion", "4.0.4"},
      {"controller", "getGameSessionID", "session-5"},
      {"controller", "getLogFileDir", "/logs/6"},
      {"controller", "getLastError", "error-7"},
      {"controller", "getLogLevel", 8},
      {"controller", "sendHeartbeat", true},
      {"config", "getTenant", "tenant-of-config"},
      {"host", "getInfo",
       {{"hostVersion", "9.8.7"},
        {"tenant", "tenant-of-config"},
        {"appName", "App Name"},
        {"debug", true},
        {"origin", config::Origin(cfg_.QuanDrel.WebUrl)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + "." + c.method);
    const PageReply reply = Call(c.service, c.method, "[]");
    EXPECT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, c.answer);
    EXPECT_EQ(calls_.Take(), std::vector<std::string>{});
  }
}

TEST_F(ServicesTest, CallsWithAResultAnswerIt) {
  struct Case {
    std::string method, args;
    std::string call;
    nlohmann::json answer;
  };
  const std::vector<Case> cases = {
      {"resetCachePath", "[]", "controller.ResetCachePath()",
       {{"result", 0}, {"resultMsg", "reset"}}},
      {"getTokenAsync", "[4]", "controller.GetTokenAsync(4)",
       {{"EventType", 27}, {"ResponseCode", 0}, {"Token", "fresh"}}},
      // Ten seconds unless the page says otherwise.
      {"getTokenAsync", "[]", "controller.GetTokenAsync(10)",
       {{"EventType", 27}, {"ResponseCode", 0}, {"Token", "fresh"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + c.args);
    const PageReply reply = Call("controller", c.method, c.args);
    EXPECT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, c.answer);
    EXPECT_EQ(calls_.Take(), std::vector<std::string>{c.call});
  }
}

TEST_F(ServicesTest, FailedCallsRejectWithTheirErrorText) {
  const std::string failure = "rpc error: code = Unavailable desc = gone";
  controller_.failure = failure;
  window_.openFailure = "no handler for the link";
  struct Case {
    std::string service, method, args;
    std::string call;
    std::string rejection;
  };
  const std::vector<Case> cases = {
      {"controller", "loadDevices", "[]", "controller.LoadDevices()", failure},
      {"controller", "cancelUpdate", "[]", "controller.CancelUpdate()", failure},
      {"controller", "uploadLogFile", R"(["u", "n", "p", "t"])",
       "controller.UploadLogFile(u, n, p, t)", failure},
      {"controller", "resetCachePath", "[]", "controller.ResetCachePath()", failure},
      {"controller", "getTokenAsync", "[2]", "controller.GetTokenAsync(2)", failure},
      {"browser", "launchDefaultBrowser", R"(["https://link.test/"])",
       "window.OpenExternal(https://link.test/)", "no handler for the link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + "." + c.method);
    const PageReply reply = Call(c.service, c.method, c.args);
    EXPECT_TRUE(reply.answered);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, c.rejection);
    EXPECT_EQ(calls_.Take(), std::vector<std::string>{c.call});
  }
}

TEST_F(ServicesTest, PageStateCallsChangeOnlyTheirFlag) {
  Call("controller", "acknowledgeStart", "[]");
  EXPECT_TRUE(frontEnd_.Get().startAcknowledged);
  EXPECT_FALSE(frontEnd_.Get().uiControl);
  Call("support", "enableUIControl", "[]");
  EXPECT_TRUE(frontEnd_.Get().uiControl);
  EXPECT_FALSE(frontEnd_.Get().controllerLoaded);
  EXPECT_FALSE(frontEnd_.Get().callToClose);
  EXPECT_EQ(calls_.Take(), std::vector<std::string>{});
}

TEST_F(ServicesTest, ConfigWaitsForTheController) {
  const PageReply early = Call("host", "getConfig", "[]");
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.value, "controller not connected");

  frontEnd_.Update([](FrontEndState& s) { s.controllerLoaded = true; });
  const PageReply reply = Call("host", "getConfig", "[]");
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value["type"], "config");
  EXPECT_EQ(reply.value["deviceid"], "device-1");
  EXPECT_EQ(reply.value["tenantid"], "tenant-2");
  EXPECT_EQ(reply.value["accesstoken"], "token-3");
  EXPECT_EQ(reply.value["logLevel"], 8);
  EXPECT_EQ(reply.value["logFileDir"], "/logs/6");
  EXPECT_EQ(reply.value["version"], "4.0.4");
  EXPECT_EQ(reply.value["Brand"], "brand-x");
}

TEST_F(ServicesTest, FilePickerAnswersTheChoiceAndTellsThePage) {
  window_.picked = "/home/user/game.exe";
  const PageReply chosen = Call("browser", "launchFilePickerDialog", R"(["/home/user"])");
  EXPECT_TRUE(chosen.ok);
  EXPECT_EQ(chosen.value, "/home/user/game.exe");
  EXPECT_EQ(chosen.events, (std::vector<nlohmann::json>{
                               {{"type", "filepicker"}, {"path", "/home/user/game.exe"}}}));
  EXPECT_EQ(calls_.Take(), std::vector<std::string>{"window.PickFile(/home/user)"});

  window_.picked.clear();
  const PageReply none = Call("browser", "launchFilePickerDialog", R"(["/tmp"])");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.value, nullptr);
  EXPECT_TRUE(none.events.empty());
  EXPECT_FALSE(window_.pickerWaitEnded);

  // The user's choice is awaited only while the launcher runs.
  scope_.Cancel();
  Call("browser", "launchFilePickerDialog", R"(["/tmp"])");
  EXPECT_TRUE(window_.pickerWaitEnded);
}

TEST_F(ServicesTest, PageEventsAndMessagesStayInTheLauncher) {
  const PageReply flushed = Call("browser", "flushTokens", "[]");
  EXPECT_TRUE(flushed.ok);
  EXPECT_EQ(flushed.events,
            (std::vector<nlohmann::json>{{{"type", "cookiestoreflushed"}}}));

  EXPECT_TRUE(Call("host", "postMessage", R"(["hello from the page"])").ok);
  const auto logged = records_->Find("page message");
  ASSERT_EQ(logged.size(), 1u);
  const std::string* msg = logging::AttrValue(logged[0], "msg");
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(*msg, "hello from the page");
  EXPECT_EQ(calls_.Take(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestru::app
