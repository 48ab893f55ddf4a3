#include "launcher/internal/webview/view.h"

#include <unistd.h>

#include <cstdlib>

#include "launcher/internal/text/text.h"

namespace kestru::webview {

std::vector<std::string> EngineArgs(const ViewSetup& options, bool runsAsRoot) {
  // An embedded view has no first-run experience and never asks to become
  // the default browser; a fresh profile would otherwise show the desktop
  // browser's welcome and prompts in the application's window.
  std::vector<std::string> args{"--no-first-run", "--no-default-browser-check"};
  args.insert(args.end(), options.BrowserArgs.begin(), options.BrowserArgs.end());
  // The browser refuses to start as root with its sandbox on.
  if (runsAsRoot) args.push_back("--no-sandbox");
  return args;
}

ScriptDialogAnswer UnattendedAnswer(const ScriptDialog& dialog) {
  return {dialog.Kind == ScriptDialogKind::kAlert || dialog.Kind == ScriptDialogKind::kBeforeUnload,
          ""};
}

std::string FatalAlertText(bool ready, std::string_view error) {
  std::string text = ready ? "Microsoft Edge WebView2 Runtime stopped unexpectedly."
                           : "Microsoft Edge WebView2 Runtime could not be started.";
  text += "\n\n";
  text += error;
  return text;
}

namespace {

// A full-screen browser window counts as maximised: the window model has
// no full-screen state of its own.
win::ShowState ShowStateOf(WindowState state) {
  switch (state) {
    case WindowState::kMinimized:
      return win::ShowState::kMinimized;
    case WindowState::kMaximized:
    case WindowState::kFullscreen:
      return win::ShowState::kMaximized;
    case WindowState::kNormal:
      break;
  }
  return win::ShowState::kNormal;
}

}  // namespace

// The window's dispatch queue and nested message pump, as the engine sees them.
class View::ParentThread final : public MainThread {
 public:
  explicit ParentThread(win::Window& window) : window_(window) {}
  void Post(std::function<void()> fn) override { window_.Dispatch(std::move(fn)); }
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) override {
    return window_.PumpUntil(done, timeout);
  }

 private:
  win::Window& window_;
};

View::View(logging::Logger log, ViewSetup options, Handlers handlers,
           std::unique_ptr<Engine> engine, ExitFn exitProcess)
    : log_(std::move(log)),
      options_(std::move(options)),
      handlers_(std::move(handlers)),
      exit_(exitProcess ? std::move(exitProcess) : ExitFn([](int code) { std::exit(code); })),
      engine_(std::move(engine)) {}

View::~View() {
  if (parent_) parent_->SetSurfaceObserver(nullptr);
}

void View::Embed(win::Window& parent) {
  parent_ = &parent;
  thread_ = std::make_unique<ParentThread>(parent);

  EngineConfig config;
  config.BrowserPath = options_.BrowserPath;
  config.DataPath = options_.DataPath;
  config.Title = parent.Title();
  config.Bounds = parent.Bounds();
  const bool root = ::geteuid() == 0;
  config.Args = EngineArgs(options_, root);
  if (root) {
    log_.Warn("browser sandbox disabled: the launcher runs as root");
  }
  config.Headless = options_.Headless;
  config.DevTools = options_.DevTools;
  config.UnresponsiveAfter = options_.UnresponsiveAfter;
  if (auto created = engine_->Create(config, *thread_, *this); !created) {
    log_.Error("webview2 controller was not created");
    Fatal(created.error());
    return;
  }
  created_ = true;
  log_.Info("webview2 ready", {{"dataPath", options_.DataPath}});

  Fit();
  parent.SetSurfaceObserver([this] { Fit(); });
  if (auto r =
          engine_->SetBackground(options_.BackgroundR, options_.BackgroundG, options_.BackgroundB);
      !r) {
    Diagnostic("background colour not applied: " + r.error());
  }
  if (auto r = engine_->InterceptOrigin(options_.InternalOrigin); !r) {
    Diagnostic("internal pages filter not registered: " + r.error());
  }
  if (!options_.UserAgent.empty()) {
    if (auto r = engine_->SetUserAgent(options_.UserAgent); !r) {
      log_.Warn("user agent not applied", {{"err", r.error()}});
    }
  }
  if (options_.ZoomFactor > 0 && options_.ZoomFactor != 1) engine_->SetZoom(options_.ZoomFactor);
  ready_ = true;
}

void View::Fit() {
  if (!Alive() || followingBrowser_) return;
  engine_->Place(
      {parent_->Bounds(), parent_->Visible() && !parent_->Destroyed(), parent_->State()});
}

void View::Show() {
  if (!Alive()) {
    log_.Warn("webview2 show failed", {{"err", "the web view was not created"}});
    return;
  }
  Fit();
}

void View::Resize() { Fit(); }

void View::Focus() {
  if (Alive()) engine_->Focus();
}

void View::NotifyMoved() { Fit(); }

void View::Navigate(const std::string& url) {
  if (Alive()) engine_->Navigate(url);
}

void View::Eval(const std::string& script) {
  if (!Alive() || shuttingDown_) return;
  engine_->Evaluate(script, [this](const std::string& error) {
    Diagnostic("script evaluation failed: " + error);
  });
}

void View::AddInitScript(const std::string& script) {
  if (!Alive()) return;
  engine_->AddInitScript(script, [this](const std::string& error) {
    Diagnostic("init script not registered: " + error);
  });
}

void View::SetZoom(double factor) {
  if (Alive()) engine_->SetZoom(factor);
}

void View::Reload() { Eval("location.reload()"); }

void View::OpenDevTools() {
  if (!Alive()) return;
  if (auto r = engine_->OpenDevTools(); !r) {
    log_.Warn("developer tools not opened", {{"err", r.error()}});
  }
}

void View::CaptureScreenshot(Engine::ScreenshotFn done) {
  if (!Alive()) {
    done(std::unexpected(std::string("the web view was not created")));
    return;
  }
  engine_->CaptureScreenshot(std::move(done));
}

std::string View::Source() const { return created_ ? engine_->Source() : std::string(); }

void View::WebMessage(const std::string& source, const std::string& message) {
  if (handlers_.OnMessage) handlers_.OnMessage(source, message);
}

void View::NavigationCompleted(const NavigationResult& result) {
  if (handlers_.OnNavigationCompleted) {
    handlers_.OnNavigationCompleted(Source(), result.Success, result.WebErrorStatus,
                                    result.HttpStatus);
  }
}

void View::ProcessFailed(int kind) {
  if (handlers_.OnProcessFailed) handlers_.OnProcessFailed(kind);
}

void View::ResourceRequested(const WebResourceRequest& request) { Serve(request); }

void View::Serve(const WebResourceRequest& request) {
  const std::string prefix = text::ToLower(options_.InternalOrigin) + "/";
  if (options_.InternalOrigin.empty() || !text::ToLower(request.URL).starts_with(prefix)) {
    engine_->Continue(request.ID);
    return;
  }
  std::optional<Resource> resource;
  if (handlers_.OnResource) resource = handlers_.OnResource(request.URL);
  if (!resource) resource = Resource{"not found", "text/plain", kHttpNotFound};
  WebResourceResponse response;
  response.Status = resource->Status == 0 ? kHttpOk : resource->Status;
  response.Reason = response.Status == kHttpOk ? "OK" : "Not Found";
  response.Headers = "Content-Type: " + resource->ContentType +
                     "\r\nCache-Control: no-store\r\nAccess-Control-Allow-Origin: *";
  response.Body = std::move(resource->Body);
  engine_->Respond(request.ID, response, [log = log_, url = request.URL](const std::string& err) {
    log.Warn("internal resource put failed", {{"url", url}, {"err", err}});
  });
}

void View::Fatal(const std::string& error) {
  log_.Error("webview2 fatal error", {{"err", error}});
  if (handlers_.OnFatal) handlers_.OnFatal(error);
  exit_(1);
}

void View::NewWindowRequested(const std::string& url) {
  log_.Info("new window refused", {{"url", url}});
  if (handlers_.OnNewWindow && !url.empty()) handlers_.OnNewWindow(url);
}

// Headed, the browser shows the dialog itself, modal to the application's
// window (with a text field for a prompt): a second box of ours would ask
// twice, and one that blocks the main thread would stall every other page
// call while the user reads. Headless nobody can answer, so it is answered
// at once.
std::optional<ScriptDialogAnswer> View::ScriptDialogOpening(const ScriptDialog& dialog) {
  if (options_.Headless || !parent_) return UnattendedAnswer(dialog);
  return std::nullopt;
}

// The user's move, resize, minimise or maximise of the browser window
// becomes the window's own, so the application sees what a native window
// would report. The browser already shows it: nothing is placed back
// meanwhile, which would undo half of a change made in two steps.
void View::WindowChanged(const BrowserWindow& window) {
  if (!Alive() || parent_->Destroyed()) return;
  followingBrowser_ = true;
  const win::Rect& b = window.Bounds;
  if (window.State != WindowState::kMinimized && b != parent_->Bounds()) {
    parent_->SetBounds(b.Left, b.Top, b.Width(), b.Height());
  }
  parent_->SetState(ShowStateOf(window.State));
  followingBrowser_ = false;
}

void View::Diagnostic(const std::string& line) {
  if (handlers_.OnDiagnostic) handlers_.OnDiagnostic(line);
}

}  // namespace kestru::webview
