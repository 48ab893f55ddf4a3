// The start-up task, the controller connection, the start acknowledgement
// and the connection loop.

#include "launcher/internal/app/app.h"
#include "launcher/internal/app/main_thread.h"
#include "launcher/internal/grpcclient/result.h"

namespace kestru::app {

void App::startup() {
  const auto& q = cfg_.QuanDrel;
  const ctx::Context& ctx = scope_.context();
  const bool firstCheckPassed = env_.network->TestConnection(ctx, q.ConnectionCheckUrl);
  if (!firstCheckPassed) {
    log_.Info("waiting for network connection before starting lqnc");
    navigateInternal("/waiting.html");
    if (!env_.network->WaitForConnection(ctx, q.ConnectionCheckUrl)) return;
  }

  const bool loaded = startGrpc();
  int ackSeconds;
  {
    std::lock_guard lock(mu_);
    grpcLoaded_ = loaded;
    ackSeconds = ackSeconds_;
  }

  if (loaded) {
    std::string frontEnd = q.WebUrl;
    if (q.Debug && !q.LocalUrl.empty() && env_.network->Reachable(q.LocalUrl)) {
      frontEnd = q.LocalUrl;
    }
    const std::string custom = pages::ProcessURL(opts_.LoadURL, cfg_);
    if (ackSeconds > 0) {
      // A task of the application's group, not a timer object this thread
      // would assign while the shutdown stops it on the main thread: the
      // group is safe to start from any thread and is joined at shutdown.
      tasks_.Go([this, ackSeconds] {
        if (ctx::Sleep(scope_.context(), std::chrono::seconds(ackSeconds))) checkAcknowledged();
      });
    }
    const std::string page = custom.empty() ? frontEnd : custom;
    if (env_.network->Reachable(page)) {
      navigateInternal(firstCheckPassed ? pages::LoadingPath(page)
                                        : pages::LoadingAndWaitingPath(page));
    } else {
      log_.Warn("UI url not reachable", {{"url", page}});
      navigateInternal("/error.html?kind=generic");
    }
  } else {
    navigateInternal("/error.html?kind=generic");
    sendSupportLogs();
  }

  if (q.ConnectionCheckLoop && !ctx.Done()) tasks_.Go([this] { connectionLoop(); });
}

bool App::startGrpc() {
  const ctx::Context& ctx = scope_.context();
  for (int attempt = 1; attempt <= 10 && !ctx.Done(); ++attempt) {
    if (auto running = ctrl_->EnsureRunning(opts_.Verbose); !running) {
      log_.Error("cannot start controller", {{"attempt", attempt}, {"err", running.error()}});
    } else {
      const auto ports = ctrl_->ListeningPorts();
      const auto result = client_->Start(ports);
      log_.Info("grpc init", {{"attempt", attempt}, {"result", grpcclient::CodeName(result.code)}});
      if (result.code == controllergrpc::SUCCESS) {
        if (result.settings) {
          SetLanguage(result.settings->referlanguage());
          std::lock_guard lock(mu_);
          ackSeconds_ = result.settings->uiacknowledgetimeoutsec();
        }
        return true;
      }
    }
    if (!ctx::Sleep(ctx, env_.grpcRetryDelay)) break;
  }
  return false;
}

void App::AcknowledgeStart() {
  std::lock_guard lock(mu_);
  startAcknowledged_ = true;
}

void App::checkAcknowledged() {
  bool acknowledged;
  {
    std::lock_guard lock(mu_);
    acknowledged = startAcknowledged_;
  }
  if (acknowledged) return;
  log_.Warn("UI did not acknowledge start in time");
  navigateInternal("/error.html?kind=generic");
}

std::string App::currentURL() {
  // The main thread may already be gone at shutdown; don't wait forever.
  const ctx::Scope limit(scope_.context(), std::chrono::seconds(10));
  return AskMainThread<std::string>(
             [this](std::function<void()> fn) { return w_->Dispatch(std::move(fn)); },
             [this] { return view_ ? view_->Source() : std::string(); }, limit.context())
      .value_or(std::string());
}

void App::connectionLoop() {
  const ctx::Context& ctx = scope_.context();
  const auto& q = cfg_.QuanDrel;
  bool connected = true;
  std::string remembered;
  while (ctx::Sleep(ctx, env_.connectionLoopInterval)) {
    const bool now = env_.network->TestConnection(ctx, q.ConnectionCheckUrl);
    if (connected && !now) {
      const std::string current = currentURL();
      remembered = pages::IsInternal(current) ? std::string() : current;
      log_.Info("connection lost, showing waiting screen", {{"url", remembered}});
      navigateInternal("/waiting.html");
    } else if (!connected && now) {
      const std::string restore = remembered.empty() ? q.WebUrl : remembered;
      log_.Info("connection restored, reloading UI", {{"url", restore}});
      navigateInternal(pages::LoadingPath(restore));
    }
    connected = now;
  }
}

}  // namespace kestru::app
