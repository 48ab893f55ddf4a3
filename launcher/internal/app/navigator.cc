#include "launcher/internal/app/navigator.h"

#include <filesystem>
#include <fstream>

#include "launcher/internal/grpcclient/result.h"
#include "launcher/internal/pages/pages.h"
#include "launcher/internal/text/text.h"
#include "launcher/internal/webview/error_status.h"

namespace kestru::app {

namespace {

// The partner sign-in site; while it is shown, closing the window ends the
// program.
constexpr std::string_view kPartnerSignInHost = "signin.partner.example";

// How many times the start-up starts the controller and connects to it.
constexpr int kGrpcStartAttempts = 10;
// How long the connection loop waits for the main thread to name the page.
constexpr std::chrono::seconds kCurrentURLWait{10};

bool IsNetworkFailure(int status) {
  using namespace webview;
  return status == kStatusServerUnreachable || status == kStatusTimeout ||
         status == kStatusDisconnected || status == kStatusCannotConnect ||
         status == kStatusHostNameNotResolved;
}

// Failures that are no failure of the page: a load cancelled or aborted.
bool IsIgnoredFailure(int status) {
  return status == webview::kStatusOperationCanceled || status == webview::kStatusConnectionAborted;
}

}  // namespace

Navigator::Navigator(logging::Logger log, Parts parts, Hooks hooks, NavigatorTiming timing)
    : log_(std::move(log)), parts_(parts), hooks_(std::move(hooks)), timing_(std::move(timing)) {}

void Navigator::ShowInternal(const std::string& pathAndQuery) {
  parts_.shell.Navigate(pages::Internal(pathAndQuery));
}

void Navigator::LoadCustomURL(const std::string& raw) {
  const std::string translated = pages::ProcessURL(raw, parts_.cfg);
  if (translated.empty()) {
    log_.Warn("ignored custom url", {{"url", raw}});
    return;
  }
  log_.Info("loading custom url", {{"url", translated}});
  ShowInternal(pages::LoadingPath(translated));
}

void Navigator::Startup() {
  const auto& q = parts_.cfg.QuanDrel;
  const ctx::Context& ctx = parts_.ctx;
  const netcheck::Checker& network = parts_.network;
  const bool firstCheckPassed = network.TestConnection(ctx, q.ConnectionCheckUrl);
  if (!firstCheckPassed) {
    log_.Info("waiting for network connection before starting lqnc");
    ShowInternal("/waiting.html");
    if (!network.WaitForConnection(ctx, q.ConnectionCheckUrl)) return;
  }

  int ackSeconds = parts_.cfg.QuanDrel.UILoadAcknowledgeSec;
  const bool loaded = startGrpc(ackSeconds);
  parts_.frontEnd.Update([loaded](FrontEndState& s) { s.controllerLoaded = loaded; });

  if (loaded) {
    std::string frontEnd = q.WebUrl;
    if (q.Debug && !q.LocalUrl.empty() && network.Reachable(q.LocalUrl)) frontEnd = q.LocalUrl;
    const std::string custom = pages::ProcessURL(parts_.opts.LoadURL, parts_.cfg);
    if (ackSeconds > 0) {
      // A task of the application's group, not a timer object this thread
      // would assign while the shutdown stops it on the main thread: the
      // group is safe to start from any thread and is joined at shutdown.
      parts_.tasks.Go([this, ackSeconds] {
        if (ctx::Sleep(parts_.ctx, std::chrono::seconds(ackSeconds))) checkAcknowledged();
      });
    }
    const std::string page = custom.empty() ? frontEnd : custom;
    if (network.Reachable(page)) {
      ShowInternal(firstCheckPassed ? pages::LoadingPath(page)
                                    : pages::LoadingAndWaitingPath(page));
    } else {
      log_.Warn("UI url not reachable", {{"url", page}});
      ShowInternal("/error.html?kind=generic");
    }
  } else {
    ShowInternal("/error.html?kind=generic");
    hooks_.sendSupportLogs();
  }

  if (q.ConnectionCheckLoop && !ctx.Done()) parts_.tasks.Go([this] { connectionLoop(); });
}

bool Navigator::startGrpc(int& ackSeconds) {
  const ctx::Context& ctx = parts_.ctx;
  for (int attempt = 1; attempt <= kGrpcStartAttempts && !ctx.Done(); ++attempt) {
    if (auto running = parts_.controller.EnsureRunning(parts_.opts.Verbose); !running) {
      log_.Error("cannot start controller", {{"attempt", attempt}, {"err", running.error()}});
    } else {
      const auto ports = parts_.controller.ListeningPorts();
      const auto result = parts_.client.Start(ports);
      log_.Info("grpc init", {{"attempt", attempt}, {"result", grpcclient::CodeName(result.code)}});
      if (result.code == controllergrpc::SUCCESS) {
        if (result.settings) {
          hooks_.setLanguage(result.settings->referlanguage());
          ackSeconds = result.settings->uiacknowledgetimeoutsec();
        }
        return true;
      }
    }
    if (!ctx::Sleep(ctx, timing_.grpcRetryDelay)) break;
  }
  return false;
}

void Navigator::checkAcknowledged() {
  if (parts_.frontEnd.Get().startAcknowledged) return;
  log_.Warn("UI did not acknowledge start in time");
  ShowInternal("/error.html?kind=generic");
}

void Navigator::connectionLoop() {
  const ctx::Context& ctx = parts_.ctx;
  const auto& q = parts_.cfg.QuanDrel;
  bool connected = true;
  std::string remembered;
  while (ctx::Sleep(ctx, timing_.connectionLoopInterval)) {
    const bool now = parts_.network.TestConnection(ctx, q.ConnectionCheckUrl);
    if (connected && !now) {
      // The main thread may already be gone at shutdown; don't wait forever.
      const ctx::Scope limit(ctx, kCurrentURLWait);
      const std::string current = parts_.shell.CurrentURL(limit.context());
      remembered = pages::IsInternal(current) ? std::string() : current;
      log_.Info("connection lost, showing waiting screen", {{"url", remembered}});
      ShowInternal("/waiting.html");
    } else if (!connected && now) {
      const std::string restore = remembered.empty() ? q.WebUrl : remembered;
      log_.Info("connection restored, reloading UI", {{"url", restore}});
      ShowInternal(pages::LoadingPath(restore));
    }
    connected = now;
  }
}

void Navigator::OnNavigationCompleted(const std::string& url, bool success, int status, int http) {
  log_.Debug("navigation completed",
             {{"url", url}, {"success", success}, {"status", status}, {"http", http}});
  const bool internal = pages::IsInternal(url);
  if (!success) {
    if (internal || IsIgnoredFailure(status)) {
      log_.Warn("navigation failed (ignored)", {{"url", url}, {"status", status}});
      return;
    }
    if (parts_.cfg.UI.MainForm.IgnoreBrowserLoadError) {
      log_.Warn("navigation failed (IgnoreBrowserLoadError)", {{"url", url}, {"status", status}});
      return;
    }
    if (http < webview::kFirstHttpErrorStatus) {
      log_.Warn("navigation failed", {{"url", url}, {"status", status}, {"http", http}});
      ShowInternal(IsNetworkFailure(status) ? "/error.html?kind=network"
                                            : "/error.html?kind=generic");
      return;
    }
    log_.Warn("page returned an HTTP error", {{"url", url}, {"http", http}});
    if (!parts_.bridge.OriginAllowed(url)) return;
  }
  if (internal) return;
  log_.Info("page loaded", {{"url", url}});
  const bool partner =
      text::ToLower(url).find("//" + std::string(kPartnerSignInHost) + "/") != std::string::npos;
  parts_.frontEnd.Update([partner](FrontEndState& s) { s.callToClose = partner; });
  if (parts_.bridge.OriginAllowed(url)) {
    const std::int32_t success = controllergrpc::SUCCESS;
    json::Value info = json::Value::Map();
    info.Set("type", "info")
        .Set("msg", "connection with grpc server successful")
        .Set("result", success)
        .Set("resultMsg", grpcclient::ResultMsg(success));
    parts_.bridge.Emit(info);
    parts_.bridge.Emit(hooks_.configPayload());
  }
  parts_.tasks.Go([this] { parts_.client.GetNotifications(); });
  captureScreenshotOnce();
}

// A debugging aid: proves what a run without a display shows. The image is
// written beside its final name first, so a reader never sees half of it.
void Navigator::captureScreenshotOnce() {
  if (timing_.screenshotPath.empty() || screenshotTaken_) return;
  screenshotTaken_ = true;
  const auto capture = [this, path = timing_.screenshotPath] {
    parts_.shell.CaptureScreenshot([this, path](std::expected<std::string, std::string> png) {
      if (!png) {
        log_.Warn("screenshot failed", {{"err", png.error()}});
        return;
      }
      const std::string part = path + ".part";
      std::ofstream(part, std::ios::binary | std::ios::trunc)
          .write(png->data(), static_cast<std::streamsize>(png->size()));
      std::error_code ec;
      std::filesystem::rename(part, path, ec);
      if (ec) {
        log_.Warn("screenshot not written", {{"path", path}, {"err", ec.message()}});
        return;
      }
      log_.Info("screenshot saved", {{"path", path}, {"bytes", png->size()}});
    });
  };
  if (timing_.screenshotDelay <= std::chrono::milliseconds(0)) {
    capture();
    return;
  }
  parts_.tasks.Go([this, capture] {
    if (ctx::Sleep(parts_.ctx, timing_.screenshotDelay)) parts_.shell.Dispatch(capture);
  });
}

}  // namespace kestru::app
