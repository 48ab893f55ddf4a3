#pragma once

// The launcher's application: what a run takes from its surroundings, and
// the object that puts the parts together (shell, navigator, life cycle,
// services) and runs them.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/brand/bundle.h"
#include "launcher/internal/app/device_id.h"
#include "launcher/internal/app/front_end.h"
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
int Run(LaunchOptions opts, Environment env);

class Lifecycle;
class Navigator;
class Shell;

// The launcher's composition root: makes the parts in order, hands each the
// narrow pieces it needs, runs the message loop and ends the run. Members
// are declared in the order they are set up, so a failed set-up and the end
// of the run let go of them in reverse.
class App final {
 public:
  App(LaunchOptions opts, config::Config cfg, std::string overridePath, Environment env);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  int Run();

 private:
  friend class AppTestPeer;

  // False when another instance runs; it was handed our address and shown.
  bool acquireInstance();
  // Computes the folders and makes the temporary ones; an error when the
  // temporary folder is not this user's alone.
  std::expected<void, std::string> initDirs();
  std::expected<void, std::string> openLog();
  void logConfig();
  void startOverlay();
  void createDiagnostics();
  std::unique_ptr<webview::View> newView();
  // A page event; dropped before the bridge exists.
  void emit(json::Value event);

  // The folders of a run.
  struct Paths {
    std::string exeDir, temp, log, data, webview, crash, restartArgs;
  };

  LaunchOptions opts_;
  config::Config cfg_;
  std::string overridePath_;
  Environment env_;
  Paths paths_;

  std::optional<win::SingleInstance> instance_;
  std::unique_ptr<logging::Log> logger_;
  logging::Logger log_;
  std::unique_ptr<i18n::Catalog> msgs_;
  std::unique_ptr<pages::Renderer> pages_;
  std::unique_ptr<support::Service> support_;
  FrontEnd frontEnd_;
  std::unique_ptr<controller::Controller> ctrl_;
  std::unique_ptr<grpcclient::Host> clientHost_;
  std::unique_ptr<grpcclient::Client> client_;
  std::unique_ptr<overlay::Service> overlay_;
  std::unique_ptr<Shell> shell_;
  // Before the bridge: its running calls use the diagnostics.
  std::unique_ptr<nettest::Service> net_;
  std::unique_ptr<bridge::Bridge> br_;
  std::unique_ptr<Navigator> nav_;

  // The application context and its tasks: start-up, connection loop,
  // acknowledgement timer, uploads, notification starts, the overlay feed.
  // Ended and joined before anything above goes.
  struct Background {
    ctx::Scope scope{ctx::Context::Background()};
    ctx::TaskGroup tasks;
    ~Background() {
      scope.Cancel();
      tasks.Wait();
    }
  } bg_;
  // Last: quiesces the parts above in their one safe order before they go.
  std::unique_ptr<Lifecycle> life_;
};

}  // namespace kestru::app
