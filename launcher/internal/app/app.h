#pragma once

// The launcher's application object: owns every long-lived service, runs the
// start-up sequence on the main thread, drives navigation, the window and
// tray behaviour, and ends the launcher in order.

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/brand/bundle.h"
#include "launcher/internal/app/device_id.h"
#include "launcher/internal/app/options.h"
#include "launcher/internal/bridge/bridge.h"
#include "launcher/internal/config/config.h"
#include "launcher/internal/controller/controller.h"
#include "launcher/internal/ctx/context.h"
#include "launcher/internal/ctx/tasks.h"
#include "launcher/internal/grpcclient/client.h"
#include "launcher/internal/i18n/catalog.h"
#include "launcher/internal/logging/log.h"
#include "launcher/internal/netcheck/netcheck.h"
#include "launcher/internal/nettest/service.h"
#include "launcher/internal/pages/pages.h"
#include "launcher/internal/support/support.h"
#include "launcher/internal/webview/view.h"
#include "launcher/internal/win/desktop.h"
#include "launcher/internal/win/instance.h"
#include "launcher/internal/win/tray.h"
#include "launcher/internal/win/window.h"

namespace kestru::overlay {
class Service;
}

namespace kestru::app {

// Everything the launcher takes from its surroundings, so that a whole run
// can be driven in a test.
struct Environment {
  std::string exePath;
  std::string tempDir;            // the user's own temporary directory
  std::string localDataDir;       // per-user application data; empty: tempDir
  std::vector<std::string> args;  // after the program name
  std::shared_ptr<win::Desktop> desktop;
  std::function<std::unique_ptr<webview::Engine>()> newEngine;
  std::shared_ptr<const netcheck::Checker> network;
  std::shared_ptr<controller::Platform> processes;
  std::shared_ptr<const AdapterSource> adapters;
  // Starts a detached process (relaunch).
  std::function<std::expected<void, std::string>(
      const std::string& exe, const std::vector<std::string>& args, const std::string& dir)>
      startProcess;
  std::string publicKeyXml;  // empty: the built-in key
  // Configuration override directory; by default the executable's directory.
  std::optional<std::string> configDir;
  // Scales the fixed waits of the start-up (tests shorten them).
  std::chrono::milliseconds grpcRetryDelay{500};
  std::chrono::milliseconds connectionLoopInterval{5000};
  // The brand files the icons come from; empty: the bundle built in.
  std::optional<brand::Bundle> brandFiles;
  // Debugging aid: where to write a PNG of the first page of the front end
  // that completes loading (empty: none), and how long after the load.
  std::string screenshotPath;
  std::chrono::milliseconds screenshotDelay{0};
};

// The environment of a real run on this machine.
Environment SystemEnvironment(std::vector<std::string> args);

// The whole life of the launcher: 0 after a normal exit or when another
// instance took over, 1 after a start-up failure.
int Run(Options opts, Environment env);

struct TrayNote {
  std::string title;
  std::string text;
  std::string icon;
  std::string url;
};

class App final : public grpcclient::Host {
 public:
  App(Options opts, config::Config cfg, std::string overridePath, Environment env);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  int Run();

  // grpcclient::Host
  void Emit(json::Value event) override;
  void Logout() override;
  void BeforeLocalSettings() override;
  void SetLanguage(const std::string& language) override;
  void AcknowledgeStart() override;
  void ToggleUIMode(int mode, int width, int height) override;
  void SetTrayIconMode(int mode, const std::optional<std::string>& tooltip) override;
  void ShowDevTools() override;

 private:
  friend class AppServices;
  friend class AppTestPeer;

  // Start-up (main thread).
  bool acquireInstance();
  // Computes the folders and makes the temporary ones; an error when the
  // temporary folder is not this user's alone.
  std::expected<void, std::string> initDirs();
  void logConfig();
  void startOverlay();
  std::expected<void, std::string> createWindow();
  void createBridge();
  void createDiagnostics();
  std::expected<void, std::string> embedWebView();

  // Background tasks.
  void startup();
  bool startGrpc();
  void checkAcknowledged();
  void connectionLoop();

  // Navigation.
  void navigate(const std::string& url);
  void navigateInternal(const std::string& pathAndQuery);
  void onNavigationCompleted(const std::string& url, bool success, int status, int http);
  void loadCustomURL(const std::string& raw);
  std::string currentURL();
  void captureScreenshotOnce();

  // Window and tray (main thread).
  void showWindow();
  bool onClose();
  void onTray(std::uint16_t event);
  void showTrayMenu();
  void onMenu(int id);
  void onTrayExit();
  win::Icon trayIcon(int mode);
  win::Icon iconFromBundle(std::string_view name, int size) const;
  void toggleUIMode(int mode, int width, int height);
  std::expected<void, std::string> openExternal(const std::string& url);
  void showBalloon(TrayNote note, int flags, int timeout);

  // Shutdown and recovery.
  void quit(bool exitController, bool restart, const std::vector<std::string>& restartArgs);
  // The web view cannot go on: quit in order, then end with `code`.
  void quitAfterFatal(int code);
  void shutdown();
  void terminate(bool exitController);
  void relaunch();
  void addRestartArg(std::string_view arg);
  void onProcessFailed(int kind);
  void onControllerCrash(const std::vector<std::string>& stderrLines);
  void sendSupportLogs();
  std::string deviceID();

  json::Value configPayload() const;
  json::Value hostInfo() const;
  bool frontEndInControl(bool* callToClose);

  Options opts_;
  config::Config cfg_;
  std::string overridePath_;
  Environment env_;
  std::string exePath_, exeDir_;

  std::unique_ptr<logging::Log> logger_;
  logging::Logger log_;
  std::unique_ptr<i18n::Catalog> msgs_;
  std::optional<win::SingleInstance> instance_;
  std::unique_ptr<win::Window> w_;
  std::unique_ptr<win::Tray> tray_;
  std::unique_ptr<webview::View> view_;
  // Before the bridge: its running calls use the diagnostics.
  std::unique_ptr<nettest::Service> net_;
  std::unique_ptr<bridge::Bridge> br_;
  std::unique_ptr<pages::Renderer> pages_;
  std::unique_ptr<grpcclient::Client> client_;
  std::unique_ptr<overlay::Service> overlay_;
  std::unique_ptr<controller::Controller> ctrl_;
  std::unique_ptr<support::Service> support_;
  win::Icon appIcon_, appSmallIcon_;
  std::map<int, win::Icon> trayIcons_;

  std::string tempDir_, logDir_, dataDir_, webviewDir_, crashPath_, restartArgsPath_;

  ctx::Scope scope_;  // the application context

  std::mutex mu_;
  bool grpcLoaded_ = false;
  bool uiControl_ = false;
  bool uiCallToClose_ = false;
  bool startAcknowledged_ = false;
  int ackSeconds_ = 0;
  bool exitRPC_ = false;
  bool restartRequested_ = false;
  int exitCode_ = 0;  // what Run returns after the shutdown

  std::once_flag terminateOnce_;
  int uiMode_ = 0;
  win::Rect savedBounds_;
  TrayNote note_;
  bool cleanWebView_ = false, cleanController_ = false;
  bool screenshotTaken_ = false;  // main thread

  // Start-up, connection loop, acknowledgement timer, uploads, notification
  // starts. Last, so it is joined before anything above goes.
  ctx::TaskGroup tasks_;
};

}  // namespace kestru::app
