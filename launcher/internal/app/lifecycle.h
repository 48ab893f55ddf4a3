#pragma once

// The launcher's life cycle after set-up: quit and relaunch requests, the
// web view's and the controller's failures, support reports, and the order
// in which a run ends. The parts call back into each other (the bridge into
// the client, the client into the page, the controller into the crash
// report), so they are first quiesced in one known order and only then let
// go of; the destructor does that for a run that ended early.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/internal/app/device_id.h"
#include "launcher/internal/app/front_end.h"
#include "launcher/internal/app/shell.h"
#include "launcher/internal/bridge/bridge.h"
#include "launcher/internal/controller/controller.h"
#include "launcher/internal/ctx/context.h"
#include "launcher/internal/ctx/tasks.h"
#include "launcher/internal/grpcclient/client.h"
#include "launcher/internal/logging/logger.h"
#include "launcher/internal/support/support.h"
#include "launcher/internal/win/instance.h"

namespace kestru::app {

// Files of the run that the life cycle reads and writes.
struct RunFiles {
  std::string logDir;
  std::string crashPath;        // the web view's crash record
  std::string restartArgsPath;  // cleanups asked of the next launcher
  std::string brand;            // of the log files
};

// How the next launcher is started.
struct Relauncher {
  std::string exePath, exeDir;
  std::vector<std::string> args;  // this run's own
  std::function<std::expected<void, std::string>(
      const std::string& exe, const std::vector<std::string>& args, const std::string& dir)>
      start;
};

// What the page may ask of the life cycle. Any thread may call it.
class PageLifecycle {
 public:
  virtual ~PageLifecycle() = default;

  // Ends the message loop; the rest happens when the run ends.
  virtual void Quit(bool exitController, bool restart,
                    const std::vector<std::string>& restartArgs) = 0;
  // Asks the next launcher for a cleanup.
  virtual void AddRestartArg(std::string_view arg) = 0;
  // Uploads the latest log files and tells the page ("logsent").
  virtual void SendSupportLogs() = 0;
};

// The parts a run ends in order. The references must outlive the life cycle.
struct RunParts {
  ctx::Scope& scope;  // the application context
  ctx::TaskGroup& tasks;
  controller::Controller& controller;
  grpcclient::Client& client;
  bridge::Bridge& bridge;
  Shell& shell;
  FrontEnd& frontEnd;
  support::Service& support;
  std::optional<win::SingleInstance>& instance;
  const AdapterSource& adapters;
};

class Lifecycle final : public PageLifecycle {
 public:
  // Reports the controller's unexpected exits from now on.
  Lifecycle(logging::Logger log, RunParts parts, RunFiles files, Relauncher relauncher);
  // Quiesces what still runs (see above).
  ~Lifecycle() override;
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Any thread. Ends the message loop; the rest happens in Shutdown.
  void Quit(bool exitController, bool restart,
            const std::vector<std::string>& restartArgs) override;
  // The web view cannot go on: quit in order, then end with `code`.
  void QuitAfterFatal(int code);
  // The window closes by the user's hand: the controller ends too.
  void CloseAccepted();
  void AddRestartArg(std::string_view arg) override;
  void OnProcessFailed(int kind);
  void SendSupportLogs() override;

  // Main thread, after the message loop: ends the run in order and gives
  // the code Run returns.
  int Shutdown();

 private:
  struct ExitPlan {
    bool exitController = false;
    bool restart = false;
    int code = 0;
  };
  void onControllerCrash(const std::vector<std::string>& stderrLines);
  void stopClient(bool exitController);
  void relaunch();
  std::string deviceID();

  logging::Logger log_;
  RunParts parts_;
  RunFiles files_;
  Relauncher relauncher_;
  std::once_flag clientStopped_;
  std::mutex mu_;
  ExitPlan plan_;
};

}  // namespace kestru::app
