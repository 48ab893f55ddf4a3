// The bridge's service table: what the front end may call.

#include "launcher/internal/app/app.h"
#include "launcher/internal/app/main_thread.h"
#include "launcher/internal/app/net_service.h"
#include "launcher/internal/app/recovery.h"
#include "launcher/internal/nettest/pathtool.h"
#include "launcher/internal/win/dialogs.h"

namespace kestru::app {

using bridge::Action;
using bridge::Args;
using bridge::Getter;
using bridge::HandlerResult;
using bridge::Service;

namespace {

// Rejects with the call's error text.
template <typename T>
HandlerResult Rejected(const std::expected<T, grpcclient::CallError>& result) {
  return std::unexpected(result.error().Text());
}

std::int32_t I32(const Args& a, std::size_t i, std::int64_t fallback) {
  return static_cast<std::int32_t>(a.Int(i, fallback));
}

}  // namespace

// Builds the service table; a friend of App so the handlers can reach its
// operations.
class AppServices {
 public:
  explicit AppServices(App& app) : app_(app), client_(*app.client_) {}

  Service Controller() {
    Service s{"controller", "goControllerGRCP", {}};
    auto& m = s.methods;
    auto& c = client_;
    m["sendToken"] = Action(
        [&c](const Args& a) { c.SendToken(a.String(0), a.String(1), a.String(2), a.String(3)); });
    m["loadDevices"] = [&c](const Args&) -> HandlerResult {
      if (auto r = c.LoadDevices(); !r) return Rejected(r);
      return bridge::Answer();
    };
    m["launchGame"] = Action([&c](const Args& a) {
      c.LaunchGame({.app_meta_id = a.String(0),
                    .device_id = a.String(1),
                    .config_id = a.String(2),
                    .is_custom_game = a.Bool(3, false),
                    .routes = a.Strings(4),
                    .game_name = a.String(5),
                    .config_name = a.String(6),
                    .match_id = a.String(7),
                    .no_start_game_requested = a.Bool(8, false),
                    .force_multipath = a.Bool(9, false)});
    });
    m["stopGame"] = Action([&c](const Args&) { c.StopGame(); });
    m["streamWindowedStats"] = Action([&c](const Args& a) { c.StreamWindowedStats(I32(a, 0, 0)); });
    m["streamLatestWindowedStats"] =
        Action([&c](const Args& a) { c.StreamLatestWindowedStats(I32(a, 0, 0)); });
    m["stopPingStats"] = Action([&c](const Args&) { c.StopPingStats(); });
    m["getCurrentGameSessionID"] = Action([&c](const Args&) { c.GetCurrentGameSessionID(); });
    m["windowedStats"] = Action([&c](const Args& a) { c.WindowedStats(I32(a, 0, 0)); });
    m["loadInstalledGames"] = Action([&c](const Args&) { c.LoadInstalledGames(); });
    m["forceloadInstalledGames"] = Action([&c](const Args&) { c.ForceLoadInstalledGames(); });
    m["sortByPing"] = Action([&c](const Args&) { c.SortByPing(); });
    m["getTraceroute"] = Action([&c](const Args& a) { c.GetTraceroute(a.String(0)); });
    m["getGameSessionCounters"] = Action([&c](const Args&) { c.GetGameSessionCounters(); });
    m["streamUpdateInstalledGames"] = Action([&c](const Args&) { c.StreamUpdateInstalledGames(); });
    m["setAppAutoStart"] = Action([&c](const Args& a) {
      c.SetAppAutoStart(a.String(0), a.String(1), a.String(2), a.String(3), a.Bool(4, false));
    });
    m["setAppDefaultAutoHookConfig"] = Action([&c](const Args& a) {
      c.SetAppDefaultAutoHookConfig(a.String(0), a.String(1), a.Bool(2, false));
    });
    m["logout"] = Action([&c](const Args&) { c.Logout(); });
    m["exit"] = Action([&c](const Args&) { c.Exit(); });
    m["getToken"] = Action([&c](const Args&) { c.GetToken(); });
    m["checkForUpdate"] = Action([&c](const Args&) { c.CheckForUpdate(); });
    m["streamUpdate"] = Action([&c](const Args&) { c.StreamUpdate(); });
    m["getLocalSettings"] = Action([&c](const Args&) { c.GetLocalSettings(); });
    m["setLocalSettings"] = Action(
        [&c](const Args& a) { c.SetLocalSettings(a.Bool(0, false), I32(a, 1, -1), a.String(2)); });
    m["getInitServerNotice"] = Action([&c](const Args&) { c.GetInitServerNotice(); });
    m["cancelUpdate"] = [&c](const Args&) -> HandlerResult {
      if (auto r = c.CancelUpdate(); !r) return Rejected(r);
      return bridge::Answer();
    };
    m["setDSCP"] = Action([&c](const Args& a) { c.SetDSCP(I32(a, 0, 0)); });
    m["getDSCP"] = Action([&c](const Args&) { c.GetDSCP(); });
    m["setStatsOnlyMode"] = Action([&c](const Args& a) { c.SetStatsOnlyMode(a.Bool(0, false)); });
    m["acknowledgeStart"] = Action([&c](const Args&) { c.AcknowledgeStart(); });
    m["toggleUIMode"] = Action([&c](const Args& a) {
      c.ToggleUIMode(static_cast<int>(a.Int(0, 0)), static_cast<int>(a.Int(1, 0)),
                     static_cast<int>(a.Int(2, 0)));
    });
    m["setLanguage"] = Action([&c](const Args& a) { c.SetLanguage(a.String(0)); });
    m["setTrayIconMode"] = Action(
        [&c](const Args& a) { c.SetTrayIconMode(static_cast<int>(a.Int(0, 0)), a.OptString(1)); });
    m["uploadLogFile"] = [&c](const Args& a) -> HandlerResult {
      if (auto r = c.UploadLogFile(a.String(0), a.String(1), a.String(2), a.String(3)); !r) {
        return Rejected(r);
      }
      return bridge::Answer();
    };
    m["log"] = Action([&c](const Args& a) { c.Log(I32(a, 0, 0), a.String(1)); });
    m["getHeartBeat"] = Action([&c](const Args&) { c.GetHeartBeat(); });
    m["setAccountType"] = Action([&c](const Args& a) { c.SetAccountType(a.String(0)); });
    m["toggleAllAutoHook"] =
        Action([&c](const Args& a) { c.ToggleAllAutoHook(a.String(0), a.Bool(1, false)); });
    m["toggleAutoDisconnect"] =
        Action([&c](const Args& a) { c.ToggleAutoDisconnect(a.String(0), a.Bool(1, false)); });
    m["toggleExcludeVPNTraffic"] =
        Action([&c](const Args& a) { c.ToggleExcludeVPNTraffic(a.String(0), a.Bool(1, false)); });
    m["setProxyPort"] = Action([&c](const Args& a) { c.SetProxyPort(a.String(0), I32(a, 1, 0)); });
    m["searchForGame"] = Action([&c](const Args& a) { c.SearchForGame(a.String(0), a.String(1)); });
    m["cancelSearchForGame"] = Action([&c](const Args& a) { c.CancelSearchForGame(a.String(0)); });
    m["resetCachePath"] = [&c](const Args&) -> HandlerResult {
      auto r = c.ResetCachePath();
      if (!r) return Rejected(r);
      return bridge::Answer(std::move(*r));
    };
    m["getNotifications"] = Action([&c](const Args&) { c.GetNotifications(); });
    m["getDeviceID"] = Getter([&c] { return c.DeviceID(); });
    m["getTenantID"] = Getter([&c] { return c.TenantID(); });
    m["getAccessToken"] = Getter([&c] { return c.AccessToken(); });
    m["getVersion"] = Getter([&c] { return c.Version(); });
    m["getGameSessionID"] = Getter([&c] { return c.GameSessionID(); });
    m["getLogLevel"] = Getter([&c] { return c.LogLevel(); });
    m["getLogFileDir"] = Getter([&c] { return c.LogFileDir(); });
    m["getLastError"] = Getter([&c] { return c.LastError(); });
    m["sendHeartbeat"] = Getter([&c] { return c.SendHeartbeat(); });
    m["showDevTools"] = Action([&c](const Args&) { c.ShowDevTools(); });
    m["getTokenAsync"] = [&c](const Args& a) -> HandlerResult {
      auto r = c.GetTokenAsync(static_cast<int>(a.Int(0, 10)));
      if (!r) return Rejected(r);
      return bridge::Answer(r->ToJson());
    };
    return s;
  }

  Service Support() {
    Service s{"support", "supportService", {}};
    auto& m = s.methods;
    App& app = app_;
    const std::vector<std::string> clean{std::string(kCleanWebView), std::string(kCleanController)};
    m["sendLogFiles"] = Action([&app](const Args&) { app.sendSupportLogs(); });
    m["restartQuandrel"] = Action([&app](const Args&) { app.quit(true, true, {}); });
    m["cleanRestartQuandrel"] = Action([&app, clean](const Args&) { app.quit(true, true, clean); });
    const auto cleanWebView = Action([&app](const Args&) { app.addRestartArg(kCleanWebView); });
    m["cleanCEFSharpCache"] = cleanWebView;
    m["cleanWebViewCache"] = cleanWebView;
    m["cleanLQNCCache"] = Action([&app](const Args&) { app.addRestartArg(kCleanController); });
    m["cleanExitQuandrel"] = Action([&app, clean](const Args&) { app.quit(true, false, clean); });
    m["exitQuandrel"] = Action([&app](const Args&) { app.quit(true, false, {}); });
    m["enableUIControl"] = Action([&app](const Args&) {
      std::lock_guard lock(app.mu_);
      app.uiControl_ = true;
    });
    m["minimizeQuandrel"] =
        Action([&app](const Args&) { app.w_->Dispatch([&app] { app.w_->Hide(); }); });
    return s;
  }

  Service Browser() {
    Service s{"browser", "browserService", {}};
    auto& m = s.methods;
    App& app = app_;
    m["launchDefaultBrowser"] = [&app](const Args& a) -> HandlerResult {
      if (auto opened = app.openExternal(a.String(0)); !opened) {
        return std::unexpected(opened.error());
      }
      return bridge::Answer();
    };
    m["launchFilePickerDialog"] = [&app](const Args& a) -> HandlerResult {
      // A user may take any time to choose; the wait ends with the answer,
      // when the dialog can no longer be shown, or when the launcher ends.
      const auto chosen = AskMainThread<std::string>(
          [&app](std::function<void()> fn) { return app.w_->Dispatch(std::move(fn)); },
          [&app, dir = a.String(0)] {
            return win::OpenFile(*app.env_.desktop, app.w_.get(),
                                 "Exe files (*.exe;*.bin)|*.exe;*.bin", dir);
          },
          app.scope_.context());
      const std::string path = chosen.value_or(std::string());
      if (path.empty()) return bridge::Answer();
      json::Value event = json::Value::Map();
      event.Set("type", "filepicker").Set("path", path);
      app.Emit(std::move(event));
      return bridge::Answer(path);
    };
    m["flushTokens"] = Action([&app](const Args&) {
      json::Value event = json::Value::Map();
      event.Set("type", "cookiestoreflushed");
      app.Emit(std::move(event));
    });
    return s;
  }

  Service Tray() {
    Service s{"tray", "trayNotificationService", {}};
    auto& m = s.methods;
    App& app = app_;
    const auto balloon = [&app](std::string icon, int flags, bool withURL) {
      return Action([&app, icon, flags, withURL](const Args& a) {
        app.showBalloon({a.String(0), a.String(1), icon, withURL ? a.String(3) : std::string()},
                        flags, static_cast<int>(a.Int(2, 0)));
      });
    };
    m["showInfoNotification"] = balloon("Info", win::kBalloonInfo, false);
    m["showWarningNotification"] = balloon("Warning", win::kBalloonWarning, false);
    m["showErrorNotification"] = balloon("Error", win::kBalloonError, false);
    m["showUpdateNotification"] = balloon("Info", win::kBalloonInfo, true);
    return s;
  }

  Service Config() {
    Service s{"config", "quandrelConfig", {}};
    s.methods["getTenant"] = Getter([tenant = app_.cfg_.QuanDrel.Tenant] { return tenant; });
    return s;
  }

  Service Net() { return NetService(*app_.net_); }

  Service HostService() {
    Service s{"host", "", {}};
    App& app = app_;
    s.methods["getConfig"] = [&app](const Args&) -> HandlerResult {
      bool loaded;
      {
        std::lock_guard lock(app.mu_);
        loaded = app.grpcLoaded_;
      }
      if (!loaded) return std::unexpected("controller not connected");
      return bridge::Answer(app.configPayload());
    };
    s.methods["getInfo"] = Getter([&app] { return app.hostInfo(); });
    s.methods["postMessage"] = Action([&app](const Args& a) {
      app.log_.Info("page message", {{"msg", a.String(0)}});
    });
    return s;
  }

 private:
  App& app_;
  grpcclient::Client& client_;
};

void App::createBridge() {
  auto sink = std::make_shared<bridge::DispatchSink>(
      [this](std::function<void()> fn) { w_->Dispatch(std::move(fn)); },
      [this] { return view_ ? view_->Source() : std::string(); },
      [this](const std::string& script) {
        if (view_) view_->Eval(script);
      });
  br_ = std::make_unique<bridge::Bridge>(log_.With({{"svc", "bridge"}}),
                                         cfg_.AllowedOrigins(pages::kInternalOrigin), sink);
  createDiagnostics();
  AppServices services(*this);
  br_->Register(services.Controller());
  br_->Register(services.Support());
  br_->Register(services.Browser());
  br_->Register(services.Tray());
  br_->Register(services.Config());
  br_->Register(services.Net());
  br_->Register(services.HostService());
}

void App::createDiagnostics() {
  const auto& d = cfg_.Diagnostics;
  nettest::ServiceDeps deps;
  deps.log = log_.With({{"svc", "nettest"}});
  deps.emit = [this](json::Value event) { Emit(std::move(event)); };
  deps.inSession = [this] { return client_ && !client_->GameSessionID().empty(); };
  deps.ctx = scope_.context();
  deps.relayNames = std::make_shared<nettest::NodeDirectory>(nettest::pathtoolClient(
      {d.NodeDirectoryUrl, d.PathToolCertFile, d.PathToolKeyFile, d.PathToolCaFile}));
  deps.stun = {d.StunServers, d.StunFallback, d.SsdpAddress};
  net_ = std::make_unique<nettest::Service>(std::move(deps));
}

json::Value App::configPayload() const {
  const auto& g = cfg_.QuanDrel.GuiConfig;
  json::Value p = json::Value::Map();
  p.Set("type", "config")
      .Set("deviceid", client_->DeviceID())
      .Set("tenantid", client_->TenantID())
      .Set("accesstoken", client_->AccessToken())
      .Set("logLevel", client_->LogLevel())
      .Set("logFileDir", client_->LogFileDir())
      .Set("version", client_->Version())
      .Set("debug", cfg_.QuanDrel.Debug)
      .Set("AuthUsername", g.AuthUsername)
      .Set("AuthPassword", g.AuthPassword)
      .Set("BrandingUsername", g.BrandingUsername)
      .Set("BrandingPassword", g.BrandingPassword)
      .Set("SurveyUsername", g.SurveyUsername)
      .Set("SurveyPassword", g.SurveyPassword)
      .Set("SupportUsername", g.SupportUsername)
      .Set("SupportPassword", g.SupportPassword)
      .Set("SupportLogUrl", g.SupportLogUrl)
      .Set("FAPIUrl", g.FAPIUrl)
      .Set("RecordUrl", g.RecordUrl)
      .Set("SpinnerColor", g.SpinnerColor)
      .Set("GA4Key", g.GA4Key)
      .Set("MPKey", g.MPKey)
      .Set("HJKey", g.HJKey)
      .Set("ClientID", g.ClientID)
      .Set("FirstRunUrl", g.FirstRunUrl)
      .Set("RazerClientID", g.RazerClientID)
      .Set("CopyrightNotice", g.CopyrightNotice)
      .Set("Brand", g.Brand)
      .Set("UsingOAuth", g.UsingOAuth)
      .Set("ShowUserDetails", g.ShowUserDetails);
  return p;
}

json::Value App::hostInfo() const {
  json::Value info = json::Value::Map();
  info.Set("hostVersion", opts_.HostVersion)
      .Set("tenant", cfg_.QuanDrel.Tenant)
      .Set("appName", cfg_.UI.MainForm.AppName)
      .Set("debug", cfg_.QuanDrel.Debug)
      .Set("origin", config::Origin(cfg_.QuanDrel.WebUrl));
  return info;
}

}  // namespace kestru::app
