#include "launcher/internal/app/shell.h"

#include <algorithm>

#include "launcher/internal/app/main_thread.h"
#include "launcher/internal/text/text.h"
#include "launcher/internal/win/color.h"
#include "launcher/internal/win/dialogs.h"
#include "launcher/internal/win/icon.h"

namespace kestru::app {

namespace {

// The tray menu's commands; 0 is a separator.
constexpr int kMenuOpen = 1;
constexpr int kMenuRestart = 2;
constexpr int kMenuExit = 3;

json::Value PageEvent(std::string_view type, std::string_view msg) {
  json::Value event = json::Value::Map();
  event.Set("type", type).Set("msg", msg);
  return event;
}

}  // namespace

Shell::Shell(const config::Config& cfg, std::shared_ptr<win::Desktop> desktop,
             std::optional<brand::Bundle> brandFiles, logging::Logger log,
             const i18n::Catalog& msgs, FrontEnd& frontEnd, Hooks hooks)
    : cfg_(cfg),
      desktop_(std::move(desktop)),
      brandFiles_(std::move(brandFiles)),
      log_(std::move(log)),
      msgs_(msgs),
      frontEnd_(frontEnd),
      hooks_(std::move(hooks)) {}

win::Icon Shell::iconFromBundle(std::string_view name, int size) const {
  const auto bytes = brandFiles_ ? brandFiles_->Read(name) : brand::Read(name);
  if (!bytes) return nullptr;
  return win::IconFromICO(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), size);
}

std::expected<void, std::string> Shell::CreateWindow() {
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
  cb.OnCopyData = [this](const std::string& text) { hooks_.loadCustomURL(text); };
  cb.OnShowInstance = [this] { Show(); };
  cb.OnTray = [this](std::uint16_t event) { onTray(event); };
  cb.OnCommand = [this](int id) { onMenu(id); };
  cb.OnTaskbarReset = [this] {
    if (tray_) tray_->Add();
  };
  auto window = win::NewWindow(config, std::move(cb), desktop_);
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

  tray_ = std::make_unique<win::Tray>(*w_, trayIcon(brand::kNormalTrayMode),
                                      cfg_.UI.MainForm.TrayIconTooltip);
  tray_->Add();
  return {};
}

std::expected<void, std::string> Shell::EmbedView(std::unique_ptr<webview::View> view,
                                                  const std::string& initScript, bool devTools) {
  view_ = std::move(view);
  view_->Embed(*w_);
  view_->AddInitScript(initScript);
  if (devTools) view_->OpenDevTools();
  if (!view_->Ready()) return std::unexpected("the web view could not be created");
  return {};
}

void Shell::Open() {
  w_->Show();
  if (view_) view_->Show();
}

void Shell::RunLoop() { w_->Run(); }

bool Shell::Dispatch(std::function<void()> fn) { return w_ && w_->Dispatch(std::move(fn)); }

void Shell::Navigate(const std::string& url) {
  log_.Debug("navigate", {{"url", url}});
  Dispatch([this, url] {
    if (view_) view_->Navigate(url);
  });
}

std::string Shell::CurrentURL(const ctx::Context& until) {
  return AskMainThread<std::string>(
             [this](std::function<void()> fn) { return Dispatch(std::move(fn)); },
             [this] { return view_ ? view_->Source() : std::string(); }, until)
      .value_or(std::string());
}

void Shell::Eval(const std::string& script) {
  if (view_) view_->Eval(script);
}

void Shell::EndLoop() {
  Dispatch([this] {
    if (view_) view_->ShuttingDown();
    w_->Destroy();
  });
}

void Shell::Show() {
  w_->BringToFront();
  if (view_ && view_->Ready()) {
    view_->Show();
    view_->Focus();
  }
}

void Shell::CaptureScreenshot(webview::Engine::ScreenshotFn done) {
  if (view_) view_->CaptureScreenshot(std::move(done));
}

void Shell::RemoveTray() {
  if (tray_) tray_->Remove();
}

bool Shell::onClose() {
  switch (DecideClose(frontEnd_.Get())) {
    case CloseAction::kHide:
      w_->Hide();
      return false;
    case CloseAction::kEnd:
      hooks_.closeAccepted();
      return true;
    case CloseAction::kAskFrontEnd:
      hooks_.emit(PageEvent("exitByX", "User click exit from main windows"));
      return false;
  }
  return false;
}

void Shell::onTray(std::uint16_t event) {
  switch (event) {
    case win::kTrayLeftButtonUp:
    case win::kTrayRightButtonUp:
      showTrayMenu();
      break;
    case win::kTrayLeftDoubleClick:
      Show();
      break;
    case win::kTrayBalloonClicked: {
      if (!note_.url.empty()) {
        const std::string url = std::exchange(note_.url, {});
        (void)OpenExternal(url);
        break;
      }
      json::Value click = json::Value::Map();
      click.Set("type", "traynotificationclick")
          .Set("title", note_.title)
          .Set("text", note_.text)
          .Set("icon", note_.icon);
      hooks_.emit(std::move(click));
      Show();
      break;
    }
    default:
      break;
  }
}

void Shell::showTrayMenu() {
  const auto& menu = cfg_.UI.TrayMenu;
  std::vector<win::MenuItem> items;
  if (menu.ItemOpenVisible) items.push_back({kMenuOpen, msgs_.Text("TrayMenuOpen")});
  if (menu.ItemSeparator1Visible) items.push_back({win::kMenuSeparator, ""});
  if (menu.ItemRestartVisible.value_or(true)) {
    items.push_back({kMenuRestart, msgs_.Text("TrayMenuRestart")});
  }
  if (menu.ItemExitVisible) items.push_back({kMenuExit, msgs_.Text("TrayMenuExit")});
  if (!items.empty()) tray_->ShowMenu(items);
}

void Shell::onMenu(int id) {
  switch (id) {
    case kMenuOpen:
      Show();
      break;
    case kMenuRestart:
      hooks_.emit(PageEvent("restartFromTray", "User click restart from tray"));
      break;
    case kMenuExit:
      onTrayExit();
      break;
    default:
      break;
  }
}

void Shell::onTrayExit() {
  switch (DecideTrayExit(frontEnd_.Get())) {
    case TrayExitAction::kConfirm: {
      const bool playing = hooks_.playing();
      if (!win::Confirm(*desktop_, w_.get(),
                        msgs_.Text(playing ? "ExitDialogConnected" : "ExitDialogDisconnected"),
                        msgs_.Text("ExitDialogTitle"))) {
        return;
      }
      break;
    }
    case TrayExitAction::kAskFrontEnd:
      Show();
      hooks_.emit(PageEvent("exitFromTray", "User click exit from tray"));
      return;
    case TrayExitAction::kEnd:
      break;
  }
  hooks_.quit();
}

win::Icon Shell::trayIcon(int mode) {
  if (auto it = trayIcons_.find(mode); it != trayIcons_.end()) return it->second;
  win::Icon icon;
  if (mode >= 0 && mode < static_cast<int>(brand::kTrayIconFiles.size())) {
    icon =
        iconFromBundle(brand::kTrayIconFiles[static_cast<std::size_t>(mode)], win::kSmallIconSize);
  }
  if (!icon && mode != brand::kNormalTrayMode) icon = trayIcon(brand::kNormalTrayMode);
  if (!icon) icon = appIcon_;
  trayIcons_[mode] = icon;
  return icon;
}

void Shell::toggleUIMode(int mode, int width, int height) {
  if (mode == uiMode_) return;
  if (mode == kNormalUIMode) {
    uiMode_ = kNormalUIMode;
    w_->SetMinSize(cfg_.QuanDrel.MinFormWidth, cfg_.QuanDrel.MinFormHeight);
    w_->SetBounds(savedBounds_.Left, savedBounds_.Top, savedBounds_.Width(), savedBounds_.Height());
  } else if (mode == kSmallUIMode) {
    uiMode_ = kSmallUIMode;
    savedBounds_ = w_->Bounds();
    w_->SetMinSize(0, 0);
    const int w = w_->Scale(width);
    const int h = w_->Scale(height);
    const win::Rect area = w_->WorkArea();
    w_->SetBounds(area.Right - w, area.Bottom - h, w, h);
  } else {
    log_.Warn("unsupported UI mode", {{"mode", mode}});
  }
}

void Shell::ToggleUIMode(int mode, int width, int height) {
  Dispatch([this, mode, width, height] { toggleUIMode(mode, width, height); });
}

void Shell::SetTrayIconMode(int mode, const std::optional<std::string>& tooltip) {
  const std::string tip = tooltip.value_or(cfg_.UI.MainForm.TrayIconTooltip);
  Dispatch([this, mode, tip] { tray_->Set(trayIcon(mode), tip); });
}

void Shell::ShowDevTools() {
  if (!cfg_.QuanDrel.Debug && !cfg_.WebView.DevTools) {
    log_.Info("devtools requested but disabled in this build");
    return;
  }
  Dispatch([this] {
    if (view_) view_->OpenDevTools();
  });
}

void Shell::ShowBalloon(TrayNote note, int flags, int timeout) {
  Dispatch([this, note = std::move(note), flags, timeout] {
    note_ = note;
    tray_->Balloon(note.title, note.text, flags, static_cast<unsigned>(std::max(0, timeout)));
  });
}

void Shell::Minimize() {
  Dispatch([this] { w_->Hide(); });
}

std::expected<void, std::string> Shell::OpenExternal(const std::string& url) {
  const std::string trimmed(text::TrimSpace(url));
  if (auto checked = cfg_.ExternalLinks.Check(trimmed); !checked) {
    log_.Warn("refused to open external link", {{"url", trimmed}, {"err", checked.error()}});
    return std::unexpected(checked.error());
  }
  log_.Info("opening external link", {{"url", trimmed}});
  if (auto opened = win::ShellOpen(*desktop_, trimmed); !opened) {
    log_.Warn("external link failed", {{"url", trimmed}, {"err", opened.error()}});
    return opened;
  }
  return {};
}

std::string Shell::PickFile(const std::string& dir, const ctx::Context& until) {
  return AskMainThread<std::string>(
             [this](std::function<void()> fn) { return Dispatch(std::move(fn)); },
             [this, dir] {
               return win::OpenFile(*desktop_, w_.get(), "Exe files (*.exe;*.bin)|*.exe;*.bin",
                                    dir);
             },
             until)
      .value_or(std::string());
}

}  // namespace kestru::app
