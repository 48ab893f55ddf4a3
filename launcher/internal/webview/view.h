#pragma once

// The web view that fills the main window: created with the launcher's
// settings, answering the internal pages origin from memory, and turning the
// engine's events into the application's handlers. Main thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/internal/logging/logger.h"
#include "launcher/internal/webview/engine.h"
#include "launcher/internal/win/window.h"

namespace kestru::webview {

// How the view starts its browser engine and shows the page.
struct ViewSetup {
  std::string DataPath;
  std::string BrowserPath;
  std::vector<std::string> BrowserArgs;
  std::string UserAgent;
  bool DevTools = false;
  double ZoomFactor = 0;
  std::uint8_t BackgroundR = 0, BackgroundG = 0, BackgroundB = 0;
  // "https://host": the origin whose requests are answered by OnResource.
  std::string InternalOrigin;
  // Headless unless a display is present.
  bool Headless = true;
  // How long the page may leave a ping unanswered before it counts as hung.
  std::chrono::milliseconds UnresponsiveAfter = kDefaultUnresponsiveAfter;
};

struct Resource {
  std::string Body;
  std::string ContentType;
  int Status = 0;  // 0 means 200
};

struct Handlers {
  std::function<void(const std::string& source, const std::string& message)> OnMessage;
  std::function<void(const std::string& url, bool success, int status, int http)>
      OnNavigationCompleted;
  std::function<void(int kind)> OnProcessFailed;
  std::function<std::optional<Resource>(const std::string& url)> OnResource;
  std::function<void(const std::string& error)> OnFatal;
  // Diagnostic lines of the browser layer (its output, failed scripts).
  std::function<void(const std::string& line)> OnDiagnostic;
  // The page asked for a new window; it opens nowhere inside the launcher.
  std::function<void(const std::string& url)> OnNewWindow;
};

// What a script dialog gets when nobody can see it, as if its window were
// closed: alert OK, confirm and prompt cancelled, and leaving the page
// allowed (a question nobody can answer must not hold the page).
ScriptDialogAnswer UnattendedAnswer(const ScriptDialog& dialog);

// The arguments the engine gets: no first-run or default-browser prompts,
// the settings' own, and the sandbox turned off only where it cannot work (a
// process running as root).
std::vector<std::string> EngineArgs(const ViewSetup& options, bool runsAsRoot);

// The fatal alert's text: "stopped unexpectedly" once ready, else "could not
// be started", then two line feeds and the error.
std::string FatalAlertText(bool ready, std::string_view error);

class View final : private EngineEvents {
 public:
  using ExitFn = std::function<void(int code)>;

  // `log` carries svc "webview". `exitProcess` ends the process after a
  // fatal error (std::exit by default).
  View(logging::Logger log, ViewSetup options, Handlers handlers, std::unique_ptr<Engine> engine,
       ExitFn exitProcess = nullptr);
  ~View() override;
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // Creates the browser inside `parent`; returns when it exists or failed
  // (a failure is fatal).
  void Embed(win::Window& parent);
  bool Ready() const { return ready_; }
  void Show();
  void Resize();
  void Focus();
  void NotifyMoved();
  void Navigate(const std::string& url);
  // Runs `script` in the top-level document without waiting; dropped once
  // shutting down.
  void Eval(const std::string& script);
  void AddInitScript(const std::string& script);
  void SetZoom(double factor);
  void Reload();
  void OpenDevTools();
  // The page as PNG bytes (Engine::CaptureScreenshot), handed to `done` on
  // the main thread; an error when the browser does not run.
  void CaptureScreenshot(Engine::ScreenshotFn done);
  void ShuttingDown() { shuttingDown_ = true; }
  std::string Source() const;

 private:
  class ParentThread;

  void WebMessage(const std::string& source, const std::string& message) override;
  void NavigationCompleted(const NavigationResult& result) override;
  void ProcessFailed(int kind) override;
  void ResourceRequested(const WebResourceRequest& request) override;
  void Fatal(const std::string& error) override;
  void Diagnostic(const std::string& line) override;
  void NewWindowRequested(const std::string& url) override;
  std::optional<ScriptDialogAnswer> ScriptDialogOpening(const ScriptDialog& dialog) override;
  void WindowChanged(const BrowserWindow& window) override;

  bool Alive() const { return created_ && parent_ != nullptr; }
  void Fit();
  void Serve(const WebResourceRequest& request);

  logging::Logger log_;
  ViewSetup options_;
  Handlers handlers_;
  ExitFn exit_;
  win::Window* parent_ = nullptr;
  // Declared before the engine, which posts to it until destroyed.
  std::unique_ptr<ParentThread> thread_;
  std::unique_ptr<Engine> engine_;
  bool created_ = false;
  bool ready_ = false;
  bool shuttingDown_ = false;
  // Set while the window takes over what the user did to the browser's.
  bool followingBrowser_ = false;
};

}  // namespace kestru::webview
