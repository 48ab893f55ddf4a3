#include "tools/pageshot/pageshot.h"

#include <memory>
#include <optional>
#include <utility>

#include "launcher/brand/bundle.h"
#include "launcher/internal/app/view_options.h"
#include "launcher/internal/config/config.h"
#include "launcher/internal/i18n/catalog.h"
#include "launcher/internal/logging/logger.h"
#include "launcher/internal/pages/pages.h"
#include "launcher/internal/webview/chromium_engine.h"
#include "launcher/internal/webview/view.h"
#include "launcher/internal/win/color.h"
#include "launcher/internal/win/desktop_model.h"
#include "launcher/internal/win/window.h"

namespace kestru::pageshot {
namespace {

constexpr auto kLoadTimeout = std::chrono::seconds(60);

// The web view's settings as the launcher derives them from its
// configuration (window.cc, embedWebView), always without a display.
// The launcher's own view settings, headless and without developer tools
// whatever the configuration says: a picture needs neither.
webview::ViewSetup PictureOptions(const config::Config& cfg, const std::string& dataDir) {
  webview::ViewSetup options = app::ViewOptions(cfg, dataDir);
  options.DevTools = false;
  options.Headless = true;
  return options;
}

}  // namespace

std::expected<std::string, std::string> Capture(const Request& request) {
  auto loaded = config::Load(request.ConfigDir);
  if (!loaded) return std::unexpected("configuration: " + loaded.error());
  const config::Config& cfg = loaded->config;

  const auto messages =
      i18n::New(cfg.UI.MainForm.AppName, i18n::Links(cfg.UI.Links.begin(), cfg.UI.Links.end()));
  pages::BundleReader bundle = request.Bundle;
  if (!bundle) bundle = [](std::string_view name) { return brand::Read(name); };
  const pages::Renderer renderer(*messages, cfg.UI.MainForm.LoadingBackgroundColor,
                                 cfg.UI.MainForm.WindowText, std::move(bundle));

  // The launcher's window at its smallest size, on an in-memory desktop.
  win::WindowConfig windowConfig;
  windowConfig.Key = cfg.App.InstanceGuid + "-pageshot";
  windowConfig.Title = cfg.UI.MainForm.WindowText;
  windowConfig.MinW = cfg.QuanDrel.MinFormWidth;
  windowConfig.MinH = cfg.QuanDrel.MinFormHeight;
  auto window = win::NewWindow(windowConfig, {}, std::make_shared<win::DesktopModel>());
  if (!window) return std::unexpected("window: " + window.error());

  std::optional<std::string> fatal;
  std::optional<bool> loadedOk;
  const std::string address = pages::Internal(request.Page);
  webview::Handlers handlers;
  handlers.OnResource = [&renderer](const std::string& url) -> std::optional<webview::Resource> {
    auto page = renderer.Render(url);
    if (!page) return std::nullopt;
    return webview::Resource{std::move(page->Body), std::move(page->ContentType), 0};
  };
  handlers.OnNavigationCompleted = [&](const std::string& url, bool success, int, int) {
    if (url == address) loadedOk = success;
  };
  handlers.OnFatal = [&fatal](const std::string& error) { fatal = error; };
  const auto sink = std::make_shared<logging::MemorySink>();
  auto view = std::make_unique<webview::View>(
      logging::Logger(sink, logging::Level::kWarn), PictureOptions(cfg, request.DataDir),
      std::move(handlers), webview::NewChromiumEngine(),
      [&fatal](int code) { fatal = fatal.value_or("browser ended with " + std::to_string(code)); });
  view->Embed(**window);
  if (fatal) return std::unexpected("browser: " + *fatal);

  // A hidden window draws nothing: show it first, as the launcher does.
  (*window)->Show();
  view->Show();
  view->Navigate(address);
  (*window)->PumpUntil([&] { return loadedOk.has_value() || fatal.has_value(); }, kLoadTimeout);
  if (fatal) return std::unexpected("browser: " + *fatal);
  if (!loadedOk) return std::unexpected(address + " did not load");
  if (!*loadedOk) return std::unexpected(address + " failed to load");
  (*window)->PumpUntil([] { return false; }, request.Settle);

  std::optional<std::expected<std::string, std::string>> shot;
  view->CaptureScreenshot([&shot](std::expected<std::string, std::string> png) { shot = png; });
  (*window)->PumpUntil([&] { return shot.has_value(); }, kLoadTimeout);
  view->ShuttingDown();
  view.reset();
  if (!shot) return std::unexpected("no screenshot came back");
  return *shot;
}

}  // namespace kestru::pageshot
