// Navigation between the internal pages and the front end.

#include <filesystem>
#include <fstream>

#include "launcher/internal/app/app.h"
#include "launcher/internal/grpcclient/result.h"
#include "launcher/internal/text/text.h"

namespace kestru::app {
namespace {

// The partner sign-in site; while it is shown, closing the window ends the
// program.
constexpr std::string_view kPartnerSignInHost = "signin.partner.example";

bool IsNetworkFailure(int status) {
  return status == 6 || status == 7 || status == 11 || status == 12 || status == 13;
}

}  // namespace

void App::navigate(const std::string& url) {
  log_.Debug("navigate", {{"url", url}});
  w_->Dispatch([this, url] {
    if (view_) view_->Navigate(url);
  });
}

void App::navigateInternal(const std::string& pathAndQuery) {
  navigate(pages::Internal(pathAndQuery));
}

void App::onNavigationCompleted(const std::string& url, bool success, int status, int http) {
  log_.Debug("navigation completed",
             {{"url", url}, {"success", success}, {"status", status}, {"http", http}});
  const bool internal = pages::IsInternal(url);
  if (!success) {
    if (internal || status == 14 || status == 9) {
      log_.Warn("navigation failed (ignored)", {{"url", url}, {"status", status}});
      return;
    }
    if (cfg_.UI.MainForm.IgnoreBrowserLoadError) {
      log_.Warn("navigation failed (IgnoreBrowserLoadError)", {{"url", url}, {"status", status}});
      return;
    }
    if (http < 400) {
      log_.Warn("navigation failed", {{"url", url}, {"status", status}, {"http", http}});
      navigateInternal(IsNetworkFailure(status) ? "/error.html?kind=network"
                                                : "/error.html?kind=generic");
      return;
    }
    log_.Warn("page returned an HTTP error", {{"url", url}, {"http", http}});
    if (!br_->OriginAllowed(url)) return;
  }
  if (internal) return;
  log_.Info("page loaded", {{"url", url}});
  {
    const bool partner = text::ToLower(url).find("//" + std::string(kPartnerSignInHost) + "/") !=
                         std::string::npos;
    std::lock_guard lock(mu_);
    uiCallToClose_ = partner;
  }
  if (br_->OriginAllowed(url)) {
    json::Value info = json::Value::Map();
    info.Set("type", "info")
        .Set("msg", "connection with grpc server successful")
        .Set("result", 1)
        .Set("resultMsg", grpcclient::ResultMsg(1));
    Emit(std::move(info));
    Emit(configPayload());
  }
  tasks_.Go([this] { client_->GetNotifications(); });
  captureScreenshotOnce();
}

// A debugging aid: proves what a run without a display shows. The image is
// written beside its final name first, so a reader never sees half of it.
void App::captureScreenshotOnce() {
  if (env_.screenshotPath.empty() || screenshotTaken_) return;
  screenshotTaken_ = true;
  const auto capture = [this, path = env_.screenshotPath] {
    if (!view_) return;
    view_->CaptureScreenshot([this, path](std::expected<std::string, std::string> png) {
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
  if (env_.screenshotDelay <= std::chrono::milliseconds(0)) {
    capture();
    return;
  }
  tasks_.Go([this, capture] {
    if (ctx::Sleep(scope_.context(), env_.screenshotDelay)) w_->Dispatch(capture);
  });
}

void App::loadCustomURL(const std::string& raw) {
  const std::string translated = pages::ProcessURL(raw, cfg_);
  if (translated.empty()) {
    log_.Warn("ignored custom url", {{"url", raw}});
    return;
  }
  log_.Info("loading custom url", {{"url", translated}});
  navigateInternal(pages::LoadingPath(translated));
}

}  // namespace kestru::app
