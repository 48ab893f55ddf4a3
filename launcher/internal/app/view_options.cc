#include "launcher/internal/app/view_options.h"

#include "launcher/internal/pages/pages.h"
#include "launcher/internal/win/color.h"

namespace kestru::app {

webview::ViewSetup ViewOptions(const config::Config& cfg, const std::string& dataPath) {
  webview::ViewSetup options;
  options.DataPath = dataPath;
  options.BrowserPath = cfg.WebView.BrowserPath;
  options.BrowserArgs = cfg.WebView.AdditionalBrowserArgs;
  if (cfg.WebView.DisableGpu) options.BrowserArgs.push_back("--disable-gpu");
  options.UserAgent = cfg.QuanDrel.UserAgent;
  options.DevTools = cfg.QuanDrel.Debug || cfg.WebView.DevTools;
  options.ZoomFactor = cfg.WebView.ZoomFactor;
  const auto background = win::ParseColor(cfg.UI.MainForm.LoadingBackgroundColor);
  if (background.Ok) {
    options.BackgroundR = background.R;
    options.BackgroundG = background.G;
    options.BackgroundB = background.B;
  }
  options.InternalOrigin = std::string(pages::kInternalOrigin);
  return options;
}

}  // namespace kestru::app
