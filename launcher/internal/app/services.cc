// The bridge's service table: what the front end may call.

#include "launcher/internal/app/services.h"

#include "launcher/internal/app/net_service.h"
#include "launcher/internal/app/recovery.h"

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

// What the page learns about this launcher; fixed for the run.
json::Value HostInfo(const std::string& hostVersion, const config::Config& cfg) {
  json::Value info = json::Value::Map();
  info.Set("hostVersion", hostVersion)
      .Set("tenant", cfg.QuanDrel.Tenant)
      .Set("appName", cfg.UI.MainForm.AppName)
      .Set("debug", cfg.QuanDrel.Debug)
      .Set("origin", config::Origin(cfg.QuanDrel.WebUrl));
  return info;
}

}  // namespace

// Builds the service table from the parts it routes to.
class ServiceTable {
 public:
  explicit ServiceTable(const ServiceParts& parts) : p_(parts) {}

  Service Controller() {
    Service s{"controller", "goControllerGRCP", {}};
    auto& m = s.methods;
    grpcclient::ControllerCalls& c = p_.controller;
    PageWindow& window = p_.window;
    FrontEnd& frontEnd = p_.frontEnd;
    m["sendToken"] = Action(
        [&c](const Args& a) { c.SendToken(a.String(0), a.String(1), a.String(2), a.String(3)); });
    m["loadDevices"] = [&c](const Args&) -> HandlerResult {
      if (auto r = c.LoadDevices(); !r) return Rejected(r);
      return bridge::Answer();
    };
    m["launchGame"] = Action([&c](const Args& a) {
      c.LaunchGame({.appMetaId = a.String(0),
                    .deviceId = a.String(1),
                    .configId = a.String(2),
                    .isCustomGame = a.Bool(3, false),
                    .routes = a.Strings(4),
                    .gameName = a.String(5),
                    .configName = a.String(6),
                    .matchId = a.String(7),
                    .noStartGameRequested = a.Bool(8, false),
                    .forceMultipath = a.Bool(9, false)});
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
    // The page's own calls in this table go straight to the part they
    // concern; the controller has no say in them.
    m["acknowledgeStart"] = Action([&frontEnd](const Args&) {
      frontEnd.Update([](FrontEndState& s) { s.startAcknowledged = true; });
    });
    m["toggleUIMode"] = Action([&window](const Args& a) {
      window.ToggleUIMode(static_cast<int>(a.Int(0, 0)), static_cast<int>(a.Int(1, 0)),
                         static_cast<int>(a.Int(2, 0)));
    });
    m["setLanguage"] = Action([&c](const Args& a) { c.SetLanguage(a.String(0)); });
    m["setTrayIconMode"] = Action([&window](const Args& a) {
      window.SetTrayIconMode(static_cast<int>(a.Int(0, 0)), a.OptString(1));
    });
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
    m["showDevTools"] = Action([&window](const Args&) { window.ShowDevTools(); });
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
    PageLifecycle& life = p_.lifecycle;
    FrontEnd& frontEnd = p_.frontEnd;
    PageWindow& window = p_.window;
    const std::vector<std::string> clean{std::string(kCleanWebView), std::string(kCleanController)};
    m["sendLogFiles"] = Action([&life](const Args&) { life.SendSupportLogs(); });
    m["restartQuandrel"] = Action([&life](const Args&) { life.Quit(true, true, {}); });
    m["cleanRestartQuandrel"] =
        Action([&life, clean](const Args&) { life.Quit(true, true, clean); });
    const auto cleanWebView = Action([&life](const Args&) { life.AddRestartArg(kCleanWebView); });
    m["cleanCEFSharpCache"] = cleanWebView;
    m["cleanWebViewCache"] = cleanWebView;
    m["cleanLQNCCache"] = Action([&life](const Args&) { life.AddRestartArg(kCleanController); });
    m["cleanExitQuandrel"] = Action([&life, clean](const Args&) { life.Quit(true, false, clean); });
    m["exitQuandrel"] = Action([&life](const Args&) { life.Quit(true, false, {}); });
    m["enableUIControl"] = Action([&frontEnd](const Args&) {
      frontEnd.Update([](FrontEndState& s) { s.uiControl = true; });
    });
    m["minimizeQuandrel"] = Action([&window](const Args&) { window.Minimize(); });
    return s;
  }

  Service Browser() {
    Service s{"browser", "browserService", {}};
    auto& m = s.methods;
    PageWindow& window = p_.window;
    bridge::Bridge& bridge = *bridge_;
    const ctx::Context ctx = p_.ctx;
    m["launchDefaultBrowser"] = [&window](const Args& a) -> HandlerResult {
      if (auto opened = window.OpenExternal(a.String(0)); !opened) {
        return std::unexpected(opened.error());
      }
      return bridge::Answer();
    };
    m["launchFilePickerDialog"] = [&window, &bridge, ctx](const Args& a) -> HandlerResult {
      // A user may take any time to choose; the wait ends with the answer,
      // when the dialog can no longer be shown, or when the launcher ends.
      const std::string path = window.PickFile(a.String(0), ctx);
      if (path.empty()) return bridge::Answer();
      json::Value event = json::Value::Map();
      event.Set("type", "filepicker").Set("path", path);
      bridge.Emit(event);
      return bridge::Answer(path);
    };
    m["flushTokens"] = Action([&bridge](const Args&) {
      json::Value event = json::Value::Map();
      event.Set("type", "cookiestoreflushed");
      bridge.Emit(event);
    });
    return s;
  }

  Service Tray() {
    Service s{"tray", "trayNotificationService", {}};
    auto& m = s.methods;
    PageWindow& window = p_.window;
    const auto balloon = [&window](std::string icon, int flags, bool withURL) {
      return Action([&window, icon, flags, withURL](const Args& a) {
        window.ShowBalloon({a.String(0), a.String(1), icon, withURL ? a.String(3) : std::string()},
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
    s.methods["getTenant"] = Getter([tenant = p_.cfg.QuanDrel.Tenant] { return tenant; });
    return s;
  }

  Service Net() { return NetService(p_.net, p_.cfg.Diagnostics.SystemSimulationFile); }

  Service HostService() {
    Service s{"host", "", {}};
    const config::Config& cfg = p_.cfg;
    const grpcclient::ControllerCalls& controller = p_.controller;
    FrontEnd& frontEnd = p_.frontEnd;
    s.methods["getConfig"] = [&cfg, &controller, &frontEnd](const Args&) -> HandlerResult {
      if (!frontEnd.Get().controllerLoaded) return std::unexpected("controller not connected");
      return bridge::Answer(ConfigPayload(cfg, controller));
    };
    s.methods["getInfo"] = Getter([info = HostInfo(p_.hostVersion, cfg)] { return info; });
    s.methods["postMessage"] = Action([log = p_.log](const Args& a) {
      log.Info("page message", {{"msg", a.String(0)}});
    });
    return s;
  }

  void RegisterAll(bridge::Bridge& bridge) {
    bridge_ = &bridge;
    bridge.Register(Controller());
    bridge.Register(Support());
    bridge.Register(Browser());
    bridge.Register(Tray());
    bridge.Register(Config());
    bridge.Register(Net());
    bridge.Register(HostService());
  }

 private:
  const ServiceParts& p_;
  bridge::Bridge* bridge_ = nullptr;
};

void RegisterServices(bridge::Bridge& bridge, const ServiceParts& parts) {
  ServiceTable(parts).RegisterAll(bridge);
}

json::Value ConfigPayload(const config::Config& cfg,
                          const grpcclient::ControllerCalls& controller) {
  const auto& g = cfg.QuanDrel.GuiConfig;
  json::Value p = json::Value::Map();
  p.Set("type", "config")
      .Set("deviceid", controller.DeviceID())
      .Set("tenantid", controller.TenantID())
      .Set("accesstoken", controller.AccessToken())
      .Set("logLevel", controller.LogLevel())
      .Set("logFileDir", controller.LogFileDir())
      .Set("version", controller.Version())
      .Set("debug", cfg.QuanDrel.Debug)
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

}  // namespace kestru::app
