#pragma once

// What the window shows and when: the start-up sequence (network, the
// controller connection, the front end or an error page), the start
// acknowledgement, the connection loop, navigation results and addresses
// handed over by a second instance.

#include <chrono>
#include <functional>
#include <string>

#include "launcher/internal/app/front_end.h"
#include "launcher/internal/app/options.h"
#include "launcher/internal/app/shell.h"
#include "launcher/internal/bridge/bridge.h"
#include "launcher/internal/config/config.h"
#include "launcher/internal/controller/controller.h"
#include "launcher/internal/ctx/context.h"
#include "launcher/internal/ctx/tasks.h"
#include "launcher/internal/grpcclient/client.h"
#include "launcher/internal/json/value.h"
#include "launcher/internal/logging/logger.h"
#include "launcher/internal/netcheck/netcheck.h"

namespace kestru::app {

// The fixed waits and the debugging aid of a run.
struct NavigatorTiming {
  std::chrono::milliseconds grpcRetryDelay{500};
  std::chrono::milliseconds connectionLoopInterval{5000};
  std::string screenshotPath;  // empty: no screenshot
  std::chrono::milliseconds screenshotDelay{0};
};

class Navigator {
 public:
  struct Parts {
    const config::Config& cfg;
    const LaunchOptions& opts;
    const netcheck::Checker& network;
    Shell& shell;
    FrontEnd& frontEnd;
    bridge::Bridge& bridge;
    grpcclient::Client& client;
    controller::Controller& controller;
    ctx::Context ctx;  // the application context
    ctx::TaskGroup& tasks;
  };
  struct Hooks {
    std::function<void(const std::string&)> setLanguage;  // from the controller's settings
    std::function<json::Value()> configPayload;           // the page's "config" event
    std::function<void()> sendSupportLogs;                // after a failed start
  };
  Navigator(logging::Logger log, Parts parts, Hooks hooks, NavigatorTiming timing);
  Navigator(const Navigator&) = delete;
  Navigator& operator=(const Navigator&) = delete;

  // Any thread. An internal page by its path and query.
  void ShowInternal(const std::string& pathAndQuery);
  // An address handed over from outside (a second instance).
  void LoadCustomURL(const std::string& raw);
  // The start-up task: runs on the caller's thread; starts the connection
  // loop and the acknowledgement timer on the task group.
  void Startup();

  // Main thread: the view's report.
  void OnNavigationCompleted(const std::string& url, bool success, int status, int http);

 private:
  bool startGrpc(int& ackSeconds);
  void checkAcknowledged();
  void connectionLoop();
  void captureScreenshotOnce();

  logging::Logger log_;
  Parts parts_;
  Hooks hooks_;
  NavigatorTiming timing_;
  bool screenshotTaken_ = false;  // main thread
};

}  // namespace kestru::app
