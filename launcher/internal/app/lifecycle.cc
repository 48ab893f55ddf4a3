#include "launcher/internal/app/lifecycle.h"

#include "launcher/internal/app/recovery.h"
#include "launcher/internal/grpcclient/result.h"
#include "launcher/internal/logging/files.h"

namespace kestru::app {

namespace {

// How long the controller may take to end at quit before it is ended by force.
constexpr std::chrono::seconds kControllerStopWait{1};
// How long posting a controller crash report, and uploading the logs, may take.
constexpr std::chrono::seconds kCrashReportLimit{60};
constexpr std::chrono::seconds kLogUploadLimit{180};

}  // namespace

Lifecycle::Lifecycle(logging::Logger log, RunParts parts, RunFiles files, Relauncher relauncher)
    : log_(std::move(log)),
      parts_(parts),
      files_(std::move(files)),
      relauncher_(std::move(relauncher)) {
  parts_.controller.OnUnexpectedExit(
      [this](const std::vector<std::string>& lines) { onControllerCrash(lines); });
}

Lifecycle::~Lifecycle() {
  // Nothing may call back into the parts once they start to go (also after
  // an early return that skipped the shutdown): the controller's crash
  // report, the client's calls, bridge requests and our own tasks.
  parts_.controller.OnUnexpectedExit(nullptr);
  parts_.scope.Cancel();
  stopClient(false);
  parts_.bridge.Wait();
  parts_.tasks.Wait();
}

void Lifecycle::Quit(bool exitController, bool restart,
                     const std::vector<std::string>& restartArgs) {
  parts_.frontEnd.Update([](FrontEndState& s) { s.callToClose = true; });
  {
    std::lock_guard lock(mu_);
    plan_.exitController = exitController;
    plan_.restart = restart;
  }
  for (const auto& arg : restartArgs) AddRestartArg(arg);
  parts_.shell.EndLoop();
}

void Lifecycle::QuitAfterFatal(int code) {
  {
    std::lock_guard lock(mu_);
    plan_.code = code;
  }
  // As an exit from the tray: the controller is told to exit and the log is
  // closed, instead of ending the process under the running threads.
  Quit(true, false, {});
}

void Lifecycle::CloseAccepted() {
  std::lock_guard lock(mu_);
  plan_.exitController = true;
}

int Lifecycle::Shutdown() {
  parts_.scope.Cancel();
  parts_.shell.RemoveTray();
  ExitPlan plan;
  {
    std::lock_guard lock(mu_);
    plan = plan_;
  }
  stopClient(plan.exitController);
  // After a web view crash the new launcher attaches to the controller that
  // keeps running; only a controller we were asked to end is stopped.
  if (plan.restart && !plan.exitController) {
    log_.Info("leaving controller running for the new launcher");
  } else {
    parts_.controller.Stop(kControllerStopWait);
  }
  // A controller left running may still end; its report must not reach an
  // application that is being taken apart.
  parts_.controller.OnUnexpectedExit(nullptr);
  log_.Info("quandrel exiting", {{"restart", plan.restart}});
  if (plan.restart) {
    // The new launcher's browser uses the same profile folder (and may be
    // about to clean it), so ours is closed first.
    parts_.shell.CloseView();
    parts_.instance.reset();
    relaunch();
  }
  parts_.bridge.Wait();
  parts_.tasks.Wait();
  return plan.code;
}

void Lifecycle::stopClient(bool exitController) {
  std::call_once(clientStopped_, [&] { parts_.client.Stop(exitController); });
}

void Lifecycle::relaunch() {
  const auto args = RelaunchArgs(relauncher_.args);
  if (auto started = relauncher_.start(relauncher_.exePath, args, relauncher_.exeDir); !started) {
    log_.Error("restart failed", {{"err", started.error()}});
  }
}

void Lifecycle::AddRestartArg(std::string_view arg) {
  if (auto added = app::AddRestartArg(files_.restartArgsPath, arg); !added) {
    log_.Warn("cannot write restart args", {{"err", added.error()}});
  }
}

void Lifecycle::OnProcessFailed(int kind) {
  const std::string name(ProcessFailureName(kind));
  if (!RestartsAfter(kind)) {
    log_.Warn("webview helper process failed (ignored)", {{"kind", name}});
    return;
  }
  log_.Error("webview process failed, restarting", {{"kind", name}});
  (void)WriteCrashFile(files_.crashPath, kind, std::chrono::system_clock::now());
  Quit(false, true, {});
}

void Lifecycle::onControllerCrash(const std::vector<std::string>& stderrLines) {
  log_.Error("controller exited unexpectedly",
             {{"stderrLines", static_cast<std::int64_t>(stderrLines.size())}});
  parts_.tasks.Go([this, lines = stderrLines] {
    {
      ctx::Scope report(parts_.scope.context(), kCrashReportLimit);
      if (auto posted = parts_.support.PostCrash(report.context(), deviceID(), lines); !posted) {
        log_.Warn("crash log not sent", {{"err", posted.error()}});
      }
    }
    SendSupportLogs();
  });
}

void Lifecycle::SendSupportLogs() {
  ctx::Scope upload(parts_.scope.context(), kLogUploadLimit);
  const auto files = logging::LatestFiles(files_.logDir, files_.brand);
  std::int32_t code = controllergrpc::SUCCESS;
  if (auto sent = parts_.support.SendLogs(upload.context(), deviceID(), files); !sent) {
    code = controllergrpc::CRITICAL_QUANDREL_ERROR_CODE_BROWSER_WAS_NOT_INITIALIZED;
    log_.Warn("support logs not sent", {{"err", sent.error()}});
  }
  json::Value event = json::Value::Map();
  event.Set("type", "logsent").Set("result", code).Set("resultMsg", grpcclient::ResultMsg(code));
  parts_.bridge.Emit(event);
}

std::string Lifecycle::deviceID() {
  std::string id = parts_.client.DeviceID();
  return id.empty() ? FallbackDeviceID(parts_.adapters) : id;
}

}  // namespace kestru::app
