#pragma once

// The launcher's shell: the main window, the web view inside it, the tray
// icon with its menu and balloons, the window modes and links opened
// outside. Its operations for the page may be called from any thread; they
// run on the main thread (the window's).

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/brand/bundle.h"
#include "launcher/internal/app/front_end.h"
#include "launcher/internal/config/config.h"
#include "launcher/internal/ctx/context.h"
#include "launcher/internal/i18n/catalog.h"
#include "launcher/internal/json/value.h"
#include "launcher/internal/logging/logger.h"
#include "launcher/internal/webview/view.h"
#include "launcher/internal/win/desktop.h"
#include "launcher/internal/win/tray.h"
#include "launcher/internal/win/window.h"

namespace kestru::app {

struct TrayNote {
  std::string title;
  std::string text;
  std::string icon;
  std::string url;
};

// What the page may ask of the window, the tray and the desktop. Any thread
// may call it.
class PageWindow {
 public:
  virtual ~PageWindow() = default;

  virtual void ToggleUIMode(int mode, int width, int height) = 0;
  virtual void SetTrayIconMode(int mode, const std::optional<std::string>& tooltip) = 0;
  virtual void ShowDevTools() = 0;
  virtual void ShowBalloon(TrayNote note, int flags, int timeout) = 0;
  virtual void Minimize() = 0;
  virtual std::expected<void, std::string> OpenExternal(const std::string& url) = 0;
  // Waits for the user's choice; empty when none was made or the dialog
  // could not be shown before `until` ended.
  virtual std::string PickFile(const std::string& dir, const ctx::Context& until) = 0;
};

// The window modes the page may ask for.
inline constexpr int kNormalUIMode = 0;
inline constexpr int kSmallUIMode = 1;  // a small window in the work area's corner

class Shell final : public PageWindow {
 public:
  // What the shell's own events ask of the rest of the launcher.
  struct Hooks {
    std::function<void(json::Value)> emit;                  // a page event
    std::function<void(const std::string&)> loadCustomURL;  // sent by a second instance
    std::function<void()> quit;                             // end the launcher and its controller
    std::function<void()> closeAccepted;  // the window closes: end the controller too
    std::function<bool()> playing;        // a game session runs
  };

  Shell(const config::Config& cfg, std::shared_ptr<win::Desktop> desktop,
        std::optional<brand::Bundle> brandFiles, logging::Logger log, const i18n::Catalog& msgs,
        FrontEnd& frontEnd, Hooks hooks);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Set-up, in this order, on the main thread.
  std::expected<void, std::string> CreateWindow();
  // The view is embedded even when it fails; the error says it is not ready.
  std::expected<void, std::string> EmbedView(std::unique_ptr<webview::View> view,
                                             const std::string& initScript, bool devTools);
  // Shows the window and the view for the first time.
  void Open();
  // Runs the message loop until the window is gone.
  void RunLoop();

  // Any thread.
  // Runs `fn` on the main thread; false when it never will.
  bool Dispatch(std::function<void()> fn);
  void Navigate(const std::string& url);
  // The address the view shows; empty when the main thread does not answer
  // before `until` ends.
  std::string CurrentURL(const ctx::Context& until);
  // The script runs in the page (main thread).
  void Eval(const std::string& script);
  // Ends the message loop: the view is told first.
  void EndLoop();

  // The page's operations (any thread).
  void ToggleUIMode(int mode, int width, int height) override;
  void SetTrayIconMode(int mode, const std::optional<std::string>& tooltip) override;
  void ShowDevTools() override;
  void ShowBalloon(TrayNote note, int flags, int timeout) override;
  void Minimize() override;
  std::expected<void, std::string> OpenExternal(const std::string& url) override;
  std::string PickFile(const std::string& dir, const ctx::Context& until) override;

  // Main thread.
  webview::View* view() { return view_.get(); }
  void Show();
  void CaptureScreenshot(webview::Engine::ScreenshotFn done);

  // Teardown, after the loop ended.
  void RemoveTray();
  // The browser lets go of its profile folder.
  void CloseView() { view_.reset(); }
  // True once the view is gone.
  bool ViewClosed() const { return !view_; }

  // Tests reach the window itself.
  win::Window& window() { return *w_; }

 private:
  win::Icon iconFromBundle(std::string_view name, int size) const;
  win::Icon trayIcon(int mode);
  bool onClose();
  void onTray(std::uint16_t event);
  void showTrayMenu();
  void onMenu(int id);
  void onTrayExit();
  void toggleUIMode(int mode, int width, int height);

  const config::Config& cfg_;
  std::shared_ptr<win::Desktop> desktop_;
  std::optional<brand::Bundle> brandFiles_;
  logging::Logger log_;
  const i18n::Catalog& msgs_;
  FrontEnd& frontEnd_;
  Hooks hooks_;

  win::Icon appIcon_, appSmallIcon_;
  std::map<int, win::Icon> trayIcons_;
  // Main thread.
  int uiMode_ = kNormalUIMode;
  win::Rect savedBounds_;
  TrayNote note_;

  std::unique_ptr<win::Window> w_;
  std::unique_ptr<win::Tray> tray_;
  // Last: goes before the window it is embedded in.
  std::unique_ptr<webview::View> view_;
};

}  // namespace kestru::app
