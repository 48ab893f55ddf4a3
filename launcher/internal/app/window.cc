// The main window, the tray icon, the window modes and external links.

#include "launcher/internal/app/app.h"
#include "launcher/internal/app/view_options.h"
#include "launcher/internal/text/text.h"
#include "launcher/internal/win/color.h"
#include "launcher/internal/win/dialogs.h"
#include "launcher/internal/win/icon.h"

namespace kestru::app {

win::Icon App::iconFromBundle(std::string_view name, int size) const {
  const auto bytes = env_.brandFiles ? env_.brandFiles->Read(name) : brand::Read(name);
  if (!bytes) return nullptr;
  return win::IconFromICO(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), size);
}

std::expected<void, std::string> App::createWindow() {
  appIcon_ = iconFromBundle("app.ico", win::kStandardIconSize);
  appSmallIcon_ = iconFromBundle("app.ico", win::kSmallIconSize);
  const auto background = win::ParseColor(cfg_.UI.MainForm.LoadingBackgroundColor);

  win::WindowConfig config;
  config.Key = cfg_.App.InstanceGuid;
  config.Title = cfg_.UI.MainForm.WindowText;
  config.MinW = cfg_.QuanDrel.MinFormWidth;
  config.MinH = cfg_.QuanDrel.MinFormHeight;
  config.Background = background.Ok ? background.Value : 0;
  config.LargeIcon = appIcon_;
  config.SmallIcon = appSmallIcon_;

  win::Callbacks cb;
  cb.OnResize = [this] {
    if (view_ && view_->Ready()) view_->Resize();
  };
  cb.OnMove = [this] {
    if (view_ && view_->Ready()) view_->NotifyMoved();
  };
  cb.OnActivate = [this] {
    if (view_ && view_->Ready()) view_->Focus();
  };
  cb.OnClose = [this] { return onClose(); };
  cb.OnCopyData = [this](const std::string& text) { loadCustomURL(text); };
  cb.OnShowInstance = [this] { showWindow(); };
  cb.OnTray = [this](std::uint16_t event) { onTray(event); };
  cb.OnCommand = [this](int id) { onMenu(id); };
  cb.OnTaskbarReset = [this] {
    if (tray_) tray_->Add();
  };
  auto window = win::NewWindow(config, std::move(cb), env_.desktop);
  if (!window) return std::unexpected(window.error());
  w_ = std::move(*window);

  win::TitleBar bar;
  bar.Dark = cfg_.Window.DarkTitleBar;
  const auto caption = win::ParseColor(cfg_.Window.TitleBarColor);
  const auto textColor = win::ParseColor(cfg_.Window.TitleBarTextColor);
  bar.HasCaption = caption.Ok;
  bar.Caption = caption.Value;
  bar.HasText = textColor.Ok;
  bar.Text = textColor.Value;
  w_->SetTitleBar(bar);

  tray_ = std::make_unique<win::Tray>(*w_, trayIcon(0), cfg_.UI.MainForm.TrayIconTooltip);
  tray_->Add();
  return {};
}

std::expected<void, std::string> App::embedWebView() {
  webview::Options options = ViewOptions(cfg_, webviewDir_);
  options.Headless = !env_.desktop->Headed();

  webview::Handlers handlers;
  handlers.OnMessage = [this](const std::string& source, const std::string& message) {
    br_->HandleMessage(source, message);
  };
  handlers.OnNavigationCompleted = [this](const std::string& url, bool success, int status,
                                          int http) {
    onNavigationCompleted(url, success, status, http);
  };
  handlers.OnProcessFailed = [this](int kind) { onProcessFailed(kind); };
  handlers.OnResource = [this](const std::string& url) -> std::optional<webview::Resource> {
    auto page = pages_->Render(url);
    if (!page) return std::nullopt;
    return webview::Resource{std::move(page->Body), std::move(page->ContentType), 0};
  };
  handlers.OnFatal = [this](const std::string& error) {
    win::Alert(*env_.desktop, webview::FatalAlertText(view_ && view_->Ready(), error),
               cfg_.UI.MainForm.AppName);
  };
  // A page's new window is a link to open outside, checked like any other.
  handlers.OnNewWindow = [this](const std::string& url) { (void)openExternal(url); };
  const auto webview2 = log_.With({{"svc", "webview2"}});
  handlers.OnDiagnostic = [webview2](const std::string& line) {
    const auto trimmed = text::TrimSpace(line);
    if (!trimmed.empty()) webview2.Warn(trimmed);
  };
  view_ = std::make_unique<webview::View>(log_.With({{"svc", "webview"}}), std::move(options),
                                          std::move(handlers), env_.newEngine(),
                                          [this](int code) { quitAfterFatal(code); });
  view_->Embed(*w_);
  bridge::Info info{cfg_.QuanDrel.Tenant, cfg_.UI.MainForm.AppName, cfg_.QuanDrel.GuiConfig.Brand,
                    opts_.HostVersion, cfg_.QuanDrel.Debug};
  view_->AddInitScript(br_->Script(info, cfg_.WebView.LegacyShim));
  if (cfg_.QuanDrel.Debug) view_->OpenDevTools();
  if (!view_->Ready()) return std::unexpected("the web view could not be created");
  return {};
}

void App::showWindow() {
  w_->BringToFront();
  if (view_ && view_->Ready()) {
    view_->Show();
    view_->Focus();
  }
}

bool App::frontEndInControl(bool* callToClose) {
  std::lock_guard lock(mu_);
  *callToClose = uiCallToClose_;
  return uiControl_ && grpcLoaded_;
}

bool App::onClose() {
  bool callToClose = false;
  if (!frontEndInControl(&callToClose)) {
    w_->Hide();
    return false;
  }
  if (callToClose) {
    std::lock_guard lock(mu_);
    exitRPC_ = true;
    return true;
  }
  json::Value event = json::Value::Map();
  event.Set("type", "exitByX").Set("msg", "User click exit from main windows");
  Emit(std::move(event));
  return false;
}

void App::onTray(std::uint16_t event) {
  switch (event) {
    case win::kTrayLeftButtonUp:
    case win::kTrayRightButtonUp:
      showTrayMenu();
      break;
    case win::kTrayLeftDoubleClick:
      showWindow();
      break;
    case win::kTrayBalloonClicked: {
      if (!note_.url.empty()) {
        const std::string url = std::exchange(note_.url, {});
        (void)openExternal(url);
        break;
      }
      json::Value click = json::Value::Map();
      click.Set("type", "traynotificationclick")
          .Set("title", note_.title)
          .Set("text", note_.text)
          .Set("icon", note_.icon);
      Emit(std::move(click));
      showWindow();
      break;
    }
    default:
      break;
  }
}

void App::showTrayMenu() {
  const auto& menu = cfg_.UI.TrayMenu;
  std::vector<win::MenuItem> items;
  if (menu.ItemOpenVisible) items.push_back({1, msgs_->Text("TrayMenuOpen")});
  if (menu.ItemSeparator1Visible) items.push_back({0, ""});
  if (menu.ItemRestartVisible.value_or(true)) items.push_back({2, msgs_->Text("TrayMenuRestart")});
  if (menu.ItemExitVisible) items.push_back({3, msgs_->Text("TrayMenuExit")});
  if (!items.empty()) tray_->ShowMenu(items);
}

void App::onMenu(int id) {
  switch (id) {
    case 1:
      showWindow();
      break;
    case 2: {
      json::Value event = json::Value::Map();
      event.Set("type", "restartFromTray").Set("msg", "User click restart from tray");
      Emit(std::move(event));
      break;
    }
    case 3:
      onTrayExit();
      break;
    default:
      break;
  }
}

void App::onTrayExit() {
  bool callToClose = false;
  const bool inControl = frontEndInControl(&callToClose);
  if (!inControl) {
    const bool playing = !client_->GameSessionID().empty();
    if (!win::Confirm(*env_.desktop, w_.get(),
                      msgs_->Text(playing ? "ExitDialogConnected" : "ExitDialogDisconnected"),
                      msgs_->Text("ExitDialogTitle"))) {
      return;
    }
  } else if (!callToClose) {
    showWindow();
    json::Value event = json::Value::Map();
    event.Set("type", "exitFromTray").Set("msg", "User click exit from tray");
    Emit(std::move(event));
    return;
  }
  quit(true, false, {});
}

win::Icon App::trayIcon(int mode) {
  if (auto it = trayIcons_.find(mode); it != trayIcons_.end()) return it->second;
  win::Icon icon;
  if (mode >= 0 && mode < static_cast<int>(brand::kTrayIconFiles.size())) {
    icon =
        iconFromBundle(brand::kTrayIconFiles[static_cast<std::size_t>(mode)], win::kSmallIconSize);
  }
  if (!icon && mode != 0) icon = trayIcon(0);
  if (!icon) icon = appIcon_;
  trayIcons_[mode] = icon;
  return icon;
}

void App::toggleUIMode(int mode, int width, int height) {
  if (mode == uiMode_) return;
  if (mode == 0) {
    uiMode_ = 0;
    w_->SetMinSize(cfg_.QuanDrel.MinFormWidth, cfg_.QuanDrel.MinFormHeight);
    w_->SetBounds(savedBounds_.Left, savedBounds_.Top, savedBounds_.Width(), savedBounds_.Height());
  } else if (mode == 1) {
    uiMode_ = 1;
    savedBounds_ = w_->Bounds();
    w_->SetMinSize(0, 0);
    const int dpi = w_->DPI();
    const int w = width * dpi / 96;
    const int h = height * dpi / 96;
    const win::Rect area = w_->WorkArea();
    w_->SetBounds(area.Right - w, area.Bottom - h, w, h);
  } else {
    log_.Warn("unsupported UI mode", {{"mode", mode}});
  }
}

std::expected<void, std::string> App::openExternal(const std::string& url) {
  const std::string trimmed(text::TrimSpace(url));
  if (auto checked = cfg_.ExternalLinks.Check(trimmed); !checked) {
    log_.Warn("refused to open external link", {{"url", trimmed}, {"err", checked.error()}});
    return std::unexpected(checked.error());
  }
  log_.Info("opening external link", {{"url", trimmed}});
  if (auto opened = win::ShellOpen(*env_.desktop, trimmed); !opened) {
    log_.Warn("external link failed", {{"url", trimmed}, {"err", opened.error()}});
    return opened;
  }
  return {};
}

void App::showBalloon(TrayNote note, int flags, int timeout) {
  w_->Dispatch([this, note = std::move(note), flags, timeout] {
    note_ = note;
    tray_->Balloon(note.title, note.text, flags, static_cast<unsigned>(std::max(0, timeout)));
  });
}

void App::ToggleUIMode(int mode, int width, int height) {
  w_->Dispatch([this, mode, width, height] { toggleUIMode(mode, width, height); });
}

void App::SetTrayIconMode(int mode, const std::optional<std::string>& tooltip) {
  const std::string tip = tooltip.value_or(cfg_.UI.MainForm.TrayIconTooltip);
  w_->Dispatch([this, mode, tip] { tray_->Set(trayIcon(mode), tip); });
}

void App::ShowDevTools() {
  if (!cfg_.QuanDrel.Debug && !cfg_.WebView.DevTools) {
    log_.Info("devtools requested but disabled in this build");
    return;
  }
  w_->Dispatch([this] {
    if (view_) view_->OpenDevTools();
  });
}

}  // namespace kestru::app
