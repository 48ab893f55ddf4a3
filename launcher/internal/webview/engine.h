#pragma once

// The browser-engine seam under View. All calls and all events happen on the
// main thread; an engine hands its events over with MainThread::Post.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launcher/internal/win/types.h"

namespace kestru::webview {

// The process-failure kinds reported to OnProcessFailed.
inline constexpr int kBrowserProcessExited = 0;
inline constexpr int kRenderProcessExited = 1;
inline constexpr int kRenderProcessUnresponsive = 2;
inline constexpr int kFrameRenderProcessExited = 3;
inline constexpr int kUtilityProcessExited = 4;
inline constexpr int kGpuProcessExited = 6;

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Any thread; runs in the order of the calls.
  virtual void Post(std::function<void()> fn) = 0;
  // Main thread: keeps messages flowing until `done` holds or time is up.
  virtual bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) = 0;
};

// How long the page may leave a ping unanswered before it counts as hung.
inline constexpr std::chrono::milliseconds kDefaultUnresponsiveAfter{30000};
// How long a call into the browser may take.
inline constexpr std::chrono::milliseconds kDefaultCallTimeout{30000};

struct EngineConfig {
  std::string BrowserPath;        // folder of the browser; empty: found on the path
  std::string DataPath;           // user data folder
  std::vector<std::string> Args;  // additional browser arguments
  std::string Title;              // the application window's title
  win::Rect Bounds;               // where the window starts, headed (screen pixels)
  bool Headless = true;
  bool DevTools = false;                   // context menus, developer tools, accelerator keys
  std::map<std::string, std::string> Env;  // environment overrides for the browser
  std::chrono::milliseconds UnresponsiveAfter = kDefaultUnresponsiveAfter;
  std::chrono::milliseconds CallTimeout = kDefaultCallTimeout;
};

struct WebResourceRequest {
  std::string ID;
  std::string URL;
};

// The HTTP statuses the view answers its own origin's requests with.
inline constexpr int kHttpOk = 200;
inline constexpr int kHttpNotFound = 404;

struct WebResourceResponse {
  int Status = kHttpOk;
  std::string Reason;
  std::string Headers;  // "Name: value" lines separated by CR LF
  std::string Body;
};

struct NavigationResult {
  bool Success = true;
  int WebErrorStatus = 0;
  int HttpStatus = 0;
};

struct Placement {
  win::Rect Bounds;
  bool Visible = false;
  win::ShowState State = win::ShowState::kNormal;
};

// The browser's application window as the user left it.
enum class WindowState { kNormal, kMinimized, kMaximized, kFullscreen };
struct BrowserWindow {
  win::Rect Bounds;
  WindowState State = WindowState::kNormal;
  friend bool operator==(const BrowserWindow&, const BrowserWindow&) = default;
};

// alert, confirm, prompt and the question before leaving a page.
enum class ScriptDialogKind { kAlert, kConfirm, kPrompt, kBeforeUnload };
struct ScriptDialog {
  ScriptDialogKind Kind = ScriptDialogKind::kAlert;
  std::string Message;
  std::string DefaultPrompt;
  std::string URL;  // the document that opened it
};
struct ScriptDialogAnswer {
  bool Accept = false;     // OK, or leave the page
  std::string PromptText;  // what a prompt answers when accepted
  friend bool operator==(const ScriptDialogAnswer&, const ScriptDialogAnswer&) = default;
};

class EngineEvents {
 public:
  virtual ~EngineEvents() = default;
  // `source` is the address of the top-level document that posted.
  virtual void WebMessage(const std::string& source, const std::string& message) = 0;
  virtual void NavigationCompleted(const NavigationResult& result) = 0;
  virtual void ProcessFailed(int kind) = 0;
  virtual void ResourceRequested(const WebResourceRequest& request) = 0;
  virtual void Fatal(const std::string& error) = 0;
  virtual void Diagnostic(const std::string& line) = 0;
  // The page asked for a new window (window.open, a link or form with a
  // target, a modified click). The engine never opens one; `url` is where it
  // would have gone, empty when unknown.
  virtual void NewWindowRequested(const std::string& url) = 0;
  // A script dialog waits for its answer; the page is blocked meanwhile and
  // does not count as unresponsive. No answer leaves the dialog to the
  // browser's own, shown in its window, for the user to answer there.
  virtual std::optional<ScriptDialogAnswer> ScriptDialogOpening(const ScriptDialog& dialog) = 0;
  // The user moved, sized, minimised or maximised the browser's window.
  virtual void WindowChanged(const BrowserWindow& window) = 0;
};

class Engine {
 public:
  using ErrorFn = std::function<void(const std::string& error)>;
  using ScreenshotFn = std::function<void(std::expected<std::string, std::string> png)>;

  virtual ~Engine() = default;
  // Starts the browser and its page; returns when both exist or creation
  // failed. Events flow to `events` afterwards.
  virtual std::expected<void, std::string> Create(const EngineConfig& config, MainThread& main,
                                                  EngineEvents& events) = 0;
  virtual void Place(const Placement& placement) = 0;
  virtual std::expected<void, std::string> SetBackground(std::uint8_t r, std::uint8_t g,
                                                         std::uint8_t b) = 0;
  // Every request under `origin` + "/" becomes ResourceRequested.
  virtual std::expected<void, std::string> InterceptOrigin(const std::string& origin) = 0;
  virtual std::expected<void, std::string> SetUserAgent(const std::string& userAgent) = 0;
  virtual void SetZoom(double factor) = 0;
  virtual void Focus() = 0;
  virtual void Navigate(const std::string& url) = 0;
  virtual void Evaluate(const std::string& script, ErrorFn onError) = 0;
  virtual void AddInitScript(const std::string& script, ErrorFn onError) = 0;
  virtual std::expected<void, std::string> OpenDevTools() = 0;
  virtual void Respond(const std::string& requestId, const WebResourceResponse& response,
                       ErrorFn onError) = 0;
  virtual void Continue(const std::string& requestId) = 0;
  // The address of the current top-level document; empty when none.
  virtual std::string Source() const = 0;
  // The page as PNG bytes, the whole document where the engine can, handed
  // to `done` on the main thread (a debugging aid: it proves what a headless
  // browser shows). A hidden window draws nothing, so the answer may only
  // come once it is shown.
  virtual void CaptureScreenshot(ScreenshotFn done) = 0;
};

}  // namespace kestru::webview
