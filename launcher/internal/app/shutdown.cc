// Quit, shutdown, relaunch, crash recovery and the host operations that
// report to the page.

#include <filesystem>

#include "launcher/internal/app/app.h"
#include "launcher/internal/app/recovery.h"
#include "launcher/internal/grpcclient/result.h"
#include "launcher/internal/logging/files.h"

namespace kestru::app {

void App::quit(bool exitController, bool restart, const std::vector<std::string>& restartArgs) {
  {
    std::lock_guard lock(mu_);
    uiCallToClose_ = true;
    exitRPC_ = exitController;
    restartRequested_ = restart;
  }
  for (const auto& arg : restartArgs) addRestartArg(arg);
  w_->Dispatch([this] {
    if (view_) view_->ShuttingDown();
    w_->Destroy();
  });
}

void App::quitAfterFatal(int code) {
  {
    std::lock_guard lock(mu_);
    exitCode_ = code;
  }
  // As an exit from the tray: the controller is told to exit and the log is
  // closed, instead of ending the process under the running threads.
  quit(true, false, {});
}

void App::shutdown() {
  scope_.Cancel();
  if (tray_) tray_->Remove();
  bool exitRPC, restart;
  {
    std::lock_guard lock(mu_);
    exitRPC = exitRPC_;
    restart = restartRequested_;
  }
  terminate(exitRPC);
  // After a web view crash the new launcher attaches to the controller that
  // keeps running; only a controller we were asked to end is stopped.
  if (restart && !exitRPC) {
    log_.Info("leaving controller running for the new launcher");
  } else {
    ctrl_->Stop(std::chrono::seconds(1));
  }
  // A controller left running may still end; its report must not reach an
  // application that is being taken apart.
  ctrl_->OnUnexpectedExit(nullptr);
  log_.Info("quandrel exiting", {{"restart", restart}});
  if (restart) {
    // The new launcher's browser uses the same profile folder (and may be
    // about to clean it), so ours is closed first.
    view_.reset();
    instance_.reset();
    relaunch();
  }
  if (br_) br_->Wait();
  tasks_.Wait();
}

void App::terminate(bool exitController) {
  std::call_once(terminateOnce_, [&] { client_->Stop(exitController); });
}

void App::relaunch() {
  const auto args = RelaunchArgs(env_.args);
  if (auto started = env_.startProcess(exePath_, args, exeDir_); !started) {
    log_.Error("restart failed", {{"err", started.error()}});
  }
}

void App::addRestartArg(std::string_view arg) {
  if (auto added = AddRestartArg(restartArgsPath_, arg); !added) {
    log_.Warn("cannot write restart args", {{"err", added.error()}});
  }
}

void App::onProcessFailed(int kind) {
  const std::string name(ProcessFailureName(kind));
  if (!RestartsAfter(kind)) {
    log_.Warn("webview helper process failed (ignored)", {{"kind", name}});
    return;
  }
  log_.Error("webview process failed, restarting", {{"kind", name}});
  (void)WriteCrashFile(crashPath_, kind, std::chrono::system_clock::now());
  quit(false, true, {});
}

void App::onControllerCrash(const std::vector<std::string>& stderrLines) {
  log_.Error("controller exited unexpectedly",
             {{"stderrLines", static_cast<std::int64_t>(stderrLines.size())}});
  tasks_.Go([this, lines = stderrLines] {
    {
      ctx::Scope report(scope_.context(), std::chrono::seconds(60));
      if (auto posted = support_->PostCrash(report.context(), deviceID(), lines); !posted) {
        log_.Warn("crash log not sent", {{"err", posted.error()}});
      }
    }
    sendSupportLogs();
  });
}

void App::sendSupportLogs() {
  ctx::Scope upload(scope_.context(), std::chrono::seconds(180));
  const auto files = logging::LatestFiles(logDir_, cfg_.QuanDrel.GuiConfig.Brand);
  std::int32_t code = controllergrpc::SUCCESS;
  if (auto sent = support_->SendLogs(upload.context(), deviceID(), files); !sent) {
    code = controllergrpc::CRITICAL_QUANDREL_ERROR_CODE_BROWSER_WAS_NOT_INITIALIZED;
    log_.Warn("support logs not sent", {{"err", sent.error()}});
  }
  json::Value event = json::Value::Map();
  event.Set("type", "logsent").Set("result", code).Set("resultMsg", grpcclient::ResultMsg(code));
  Emit(std::move(event));
}

std::string App::deviceID() {
  std::string id = client_ ? client_->DeviceID() : std::string();
  return id.empty() ? FallbackDeviceID(*env_.adapters) : id;
}

void App::Emit(json::Value event) {
  if (br_) br_->Emit(event);
}

void App::Logout() {
  json::Value event = json::Value::Map();
  event.Set("type", "cookiestoreflushed");
  Emit(std::move(event));
}

void App::BeforeLocalSettings() {
  const auto report = TakeCrashReport(crashPath_);
  if (!report) return;
  json::Value event = json::Value::Map();
  event.Set("type", "cefcrash").Set("date", report->date).Set("status", report->status);
  Emit(std::move(event));
}

void App::SetLanguage(const std::string& language) {
  if (!msgs_->SetLanguage(language)) {
    log_.Warn("unsupported language, using default", {{"lang", language}});
  }
}

}  // namespace kestru::app
