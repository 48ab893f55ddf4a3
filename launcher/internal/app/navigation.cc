// Navigation between the internal pages and the front end.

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
