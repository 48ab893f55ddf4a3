#include "launcher/internal/webview/chromium_engine.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/ctx/tasks.h"
#include "launcher/internal/text/text.h"
#include "launcher/internal/webview/cdp_pipe.h"
#include "launcher/internal/webview/error_status.h"

extern char** environ;

namespace kestru::webview {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kBinding = "__quandrelWebviewPost";
constexpr const char* kOpenBinding = "__quandrelWebviewOpen";
// Taller documents are cut here; the browser refuses far larger images.
constexpr double kMaxCaptureHeight = 8000;
// How often the headed window's bounds and state are read back.
constexpr std::chrono::milliseconds kWindowPoll{300};
// How long the browser may take to apply a change of ours.
constexpr std::chrono::milliseconds kWindowSettle{1500};

// Gives every document the message channel of the web view.
constexpr const char* kChannelScript = R"JS((() => {
  const post = globalThis.__quandrelWebviewPost;
  if (typeof post !== "function") return;
  const chrome = (globalThis.chrome = globalThis.chrome || {});
  if (chrome.webview) return;
  const webview = {
    postMessage(message) {
      const text = JSON.stringify(message);
      post(text === undefined ? "null" : text);
    },
    addEventListener() {},
    removeEventListener() {},
  };
  Object.defineProperty(chrome, "webview", { value: Object.freeze(webview), enumerable: true });
})();)JS";

// New windows are asked of the application instead of opened: window.open,
// links and forms with a target of their own, and modified or middle clicks
// on links. Nothing native is created, so nothing flashes on the screen; the
// target guard of the engine closes whatever gets past this.
constexpr const char* kNewWindowScript = R"JS((() => {
  const ask = globalThis.__quandrelWebviewOpen;
  if (typeof ask !== "function") return;
  const absolute = (url) => {
    try { return String(new URL(String(url), document.baseURI)); } catch { return String(url); }
  };
  window.open = function open(url) {
    if (url !== undefined && String(url) !== "") ask(absolute(url));
    return null;
  };
  const elsewhere = (target) => {
    const name = String(target || document.querySelector("base[target]")?.target || "");
    if (!name || ["_self", "_top", "_parent"].includes(name.toLowerCase())) return false;
    return ![...document.querySelectorAll("iframe, frame")].some((f) => f.name === name);
  };
  const onClick = (e) => {
    if (e.defaultPrevented) return;
    const link = e.composedPath().find((n) => n instanceof HTMLAnchorElement || n instanceof HTMLAreaElement);
    if (!link || !link.href || link.hasAttribute("download")) return;
    if (!(e.ctrlKey || e.shiftKey || e.metaKey || e.button === 1 || elsewhere(link.target))) return;
    e.preventDefault();
    ask(link.href);
  };
  addEventListener("click", onClick);
  addEventListener("auxclick", onClick);
  addEventListener("submit", (e) => {
    const form = e.target;
    if (e.defaultPrevented || !(form instanceof HTMLFormElement)) return;
    if (!elsewhere(e.submitter?.getAttribute("formtarget") ?? form.target)) return;
    e.preventDefault();
    const url = new URL(form.action, document.baseURI);
    if ((form.method || "get").toLowerCase() === "get") {
      url.search = new URLSearchParams(new FormData(form, e.submitter)).toString();
    }
    ask(String(url));
  });
})();)JS";

// The browser's own zoom keys and Ctrl+wheel never zoom the page: the zoom
// is the launcher's setting alone.
constexpr const char* kNoZoomKeysScript = R"JS((() => {
  addEventListener("keydown", (e) => {
    if ((e.ctrlKey || e.metaKey) && ["+", "=", "-", "_", "0"].includes(e.key)) e.preventDefault();
  }, true);
  addEventListener("wheel", (e) => { if (e.ctrlKey) e.preventDefault(); },
                   { capture: true, passive: false });
})();)JS";

// Without developer tools: no context menu, no developer tools keys and no
// browser accelerator keys (reload, print, find, save, history, back and
// forward). The page still sees every key; only the browser's default
// action is cancelled.
constexpr const char* kNoBrowserKeysScript = R"JS((() => {
  addEventListener("contextmenu", (e) => e.preventDefault(), true);
  const ctrlKeys = "RPFGSOHJDUNTW";
  addEventListener("keydown", (e) => {
    const key = (e.key || "").toUpperCase();
    const ctrl = e.ctrlKey || e.metaKey;
    if (["F3", "F5", "F7", "F12", "BROWSERBACK", "BROWSERFORWARD", "BROWSERREFRESH"].includes(key) ||
        (ctrl && e.shiftKey && "IJC".includes(key) && key.length === 1) ||
        (ctrl && key.length === 1 && ctrlKeys.includes(key)) ||
        (ctrl && key === "F5") ||
        (e.altKey && (key === "ARROWLEFT" || key === "ARROWRIGHT" || key === "HOME")))
      e.preventDefault();
  }, true);
})();)JS";

// Page zoom as the browser's zoom gives it: the document is laid out again
// at the smaller width and every CSS pixel grows. `%s` is the factor.
constexpr const char* kZoomScriptTemplate = R"JS((() => {
  const factor = %s;
  const sheets = (globalThis.__quandrelZoomSheet ||= new CSSStyleSheet());
  sheets.replaceSync(factor === 1 ? "" : ":root { zoom: " + factor + " !important; }");
  if (!document.adoptedStyleSheets.includes(sheets))
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheets];
})();)JS";

// "%XX" for every byte outside the unreserved set.
std::string PercentEncode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

WindowState StateOf(const std::string& name) {
  if (name == "minimized") return WindowState::kMinimized;
  if (name == "maximized") return WindowState::kMaximized;
  if (name == "fullscreen") return WindowState::kFullscreen;
  return WindowState::kNormal;
}

ScriptDialogKind DialogKindOf(const std::string& name) {
  if (name == "confirm") return ScriptDialogKind::kConfirm;
  if (name == "prompt") return ScriptDialogKind::kPrompt;
  if (name == "beforeunload") return ScriptDialogKind::kBeforeUnload;
  return ScriptDialogKind::kAlert;
}

std::expected<std::string, std::string> FindBrowser(const std::string& folder) {
  static const char* kNames[] = {"chromium", "chrome", "chromium-browser"};
  auto executable = [](const fs::path& p) {
    return ::access(p.c_str(), X_OK) == 0 && !fs::is_directory(p);
  };
  if (!folder.empty()) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      return std::unexpected("browser folder does not exist: " + folder);
    }
    for (const char* name : kNames) {
      if (executable(fs::path(folder) / name)) return (fs::path(folder) / name).string();
    }
    return std::unexpected("no browser in folder: " + folder);
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  for (const char* name : kNames) {
    std::string_view rest = dirs;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (dir.empty()) continue;
      const fs::path candidate = fs::path(dir) / name;
      if (executable(candidate)) return candidate.string();
    }
  }
  return std::unexpected(std::string("browser not found: chromium is not on the path"));
}

// Moves `fd` above the range the child's descriptors 0 to 4 are mapped to.
int Lift(int fd) {
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return lifted;
}

std::vector<std::string> Environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    if (!overrides.contains(std::string(name))) env.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

json ParseHeaders(const std::string& headers) {
  json out = json::array();
  std::string_view rest = headers;
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.push_back({{"name", std::string(text::TrimSpace(line.substr(0, colon)))},
                   {"value", std::string(text::TrimSpace(line.substr(colon + 1)))}});
  }
  return out;
}

class ChromiumEngine final : public Engine {
 public:
  ChromiumEngine() : state_(std::make_shared<State>()) {}
  ~ChromiumEngine() override { Stop(); }

  std::expected<void, std::string> Create(const EngineConfig& config, MainThread& main,
                                          EngineEvents& events) override;
  void Place(const Placement& placement) override;
  std::expected<void, std::string> SetBackground(std::uint8_t r, std::uint8_t g,
                                                 std::uint8_t b) override;
  std::expected<void, std::string> InterceptOrigin(const std::string& origin) override;
  std::expected<void, std::string> SetUserAgent(const std::string& userAgent) override;
  void SetZoom(double factor) override;
  void Focus() override;
  void Navigate(const std::string& url) override;
  void Evaluate(const std::string& script, ErrorFn onError) override;
  void AddInitScript(const std::string& script, ErrorFn onError) override;
  std::expected<void, std::string> OpenDevTools() override;
  void Respond(const std::string& requestId, const WebResourceResponse& response,
               ErrorFn onError) override;
  void Continue(const std::string& requestId) override;
  std::string Source() const override { return state_->source; }
  void CaptureScreenshot(ScreenshotFn done) override;

  int pid() const { return pid_; }

 private:
  // Main-thread state that posted closures reach through a weak pointer, so
  // that nothing runs against a destroyed engine.
  struct State {
    EngineEvents* events = nullptr;
    std::string targetId;
    std::string session;
    std::string mainFrameId;
    std::string source;
    bool errorPage = false;
    std::map<std::int64_t, std::string> contexts;  // default context -> frame
    struct Pending {
      std::string loaderId;
      std::string url;
      int http = 0;
    } pending;
    std::string lastCompleted;
    bool closing = false;
    bool exited = false;
    std::atomic<bool> crashed{false};
    // Set by the pipe's reader as soon as a script dialog opens, so that the
    // heartbeat never takes a page waiting for its user for a hung one.
    std::atomic<bool> dialogOpen{false};
    // Other page targets are closed once the page's own is known.
    bool guardNewWindows = false;
    // The browser window as last seen or set, and a count of the changes we
    // made, so that a report sent before our change is not taken as the
    // user's.
    BrowserWindow window;
    std::uint64_t placements = 0;
    int windowId = 0;
    // Until then the browser may still be restoring the window (a restore
    // can land after the bounds sent with it), so its reports are not the
    // user's; bounds that differ from ours are sent again.
    std::chrono::steady_clock::time_point settleUntil{};
    // Sends a command without waiting for its answer.
    std::function<void(const std::string& method, json params, const std::string& session)> cast;
  };

  std::expected<void, std::string> Launch(const std::string& browser, const EngineConfig& config);
  std::expected<json, std::string> Call(const std::string& method, json params,
                                        const std::string& session);
  void Cast(const std::string& method, json params, ErrorFn onError = nullptr);
  void Post(std::function<void(State&)> fn);
  static void OnEvent(State& s, const std::string& method, const json& params,
                      const std::string& sessionId);
  static void Complete(State& s, const std::string& loaderId, bool success, int status, int http);
  static void Crashed(State& s);
  static void OnBrowserEvent(State& s, const std::string& method, const json& params);
  static void OnDialog(State& s, const json& params);
  static void OnWindowBounds(State& s, std::uint64_t placements, const json& window);
  void Heartbeat(ctx::Context ctx, std::chrono::milliseconds limit, bool watchWindow);
  void SetWindow(const json& bounds);
  void Stop();

  std::shared_ptr<State> state_;
  MainThread* main_ = nullptr;
  std::unique_ptr<CdpPipe> pipe_;
  std::string session_;
  int windowId_ = 0;
  pid_t pid_ = -1;
  int outputFd_ = -1;
  std::shared_ptr<std::atomic<bool>> outputStop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread outputReader_;
  std::unique_ptr<ctx::Scope> heartbeatScope_;
  std::thread heartbeat_;
  std::chrono::milliseconds callTimeout_{30000};
  std::string zoomScriptId_;
  bool shown_ = false;
};

void ChromiumEngine::Post(std::function<void(State&)> fn) {
  std::weak_ptr<State> weak = state_;
  main_->Post([weak, fn = std::move(fn)] {
    if (auto s = weak.lock()) fn(*s);
  });
}

std::expected<void, std::string> ChromiumEngine::Launch(const std::string& browser,
                                                        const EngineConfig& config) {
  int toBrowser[2], fromBrowser[2], output[2];
  if (::pipe2(toBrowser, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
  if (::pipe2(fromBrowser, O_CLOEXEC) != 0) {
    ::close(toBrowser[0]);
    ::close(toBrowser[1]);
    return std::unexpected(std::strerror(errno));
  }
  if (::pipe2(output, O_CLOEXEC) != 0) {
    for (int fd : {toBrowser[0], toBrowser[1], fromBrowser[0], fromBrowser[1]}) ::close(fd);
    return std::unexpected(std::strerror(errno));
  }
  const int childIn = Lift(toBrowser[0]), childOut = Lift(fromBrowser[1]);
  const int childLog = Lift(output[1]);

  const fs::path profile = fs::path(config.DataPath) / "EBWebView";
  std::vector<std::string> args{browser};
  args.insert(args.end(), config.Args.begin(), config.Args.end());
  args.push_back("--remote-debugging-pipe");
  args.push_back("--user-data-dir=" + profile.string());
  args.push_back("--disable-pinch");
  args.push_back("--overscroll-history-navigation=0");
  if (config.Headless) {
    args.push_back("--headless=new");
    args.push_back("about:blank");
  } else {
    // Application mode: one window without tabs, address bar or browser
    // menus. The browser ignores it for about:blank and opens a tabbed
    // window instead, so the first document is a data URL carrying the
    // window's title.
    // Where the window model has the window, from the first frame on.
    if (config.Bounds.Width() > 0 && config.Bounds.Height() > 0) {
      args.push_back(fmt::format("--window-position={},{}", config.Bounds.Left, config.Bounds.Top));
      args.push_back(
          fmt::format("--window-size={},{}", config.Bounds.Width(), config.Bounds.Height()));
    }
    args.push_back("--app=data:text/html," +
                   PercentEncode("<title>" + EscapeHtml(config.Title) + "</title>"));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = Environment(config.Env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, childLog, 1);
  posix_spawn_file_actions_adddup2(&actions, childLog, 2);
  posix_spawn_file_actions_adddup2(&actions, childIn, 3);
  posix_spawn_file_actions_adddup2(&actions, childOut, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that stopping it takes every helper process.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = ::posix_spawn(&pid_, browser.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(childIn);
  ::close(childOut);
  ::close(childLog);
  if (rc != 0) {
    pid_ = -1;
    ::close(toBrowser[1]);
    ::close(fromBrowser[0]);
    ::close(output[0]);
    return std::unexpected(fmt::format("cannot start {}: {}", browser, std::strerror(rc)));
  }

  outputFd_ = output[0];
  std::weak_ptr<State> weak = state_;
  MainThread* main = main_;
  // Helpers that leave the browser's process group may keep the output
  // open, so the reader also watches the stop flag.
  outputReader_ = std::thread([fd = outputFd_, weak, main, stop = outputStop_] {
    std::string buffer;
    char chunk[4096];
    while (!stop->load()) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        main->Post([weak, line = std::move(line)] {
          if (auto s = weak.lock(); s && s->events) s->events->Diagnostic(line);
        });
      }
    }
  });

  pipe_ = std::make_unique<CdpPipe>(
      toBrowser[1], fromBrowser[0],
      [this](const std::string& method, const json& params, const std::string& sessionId) {
        if (method == "Page.javascriptDialogOpening") state_->dialogOpen = true;
        if (method == "Page.javascriptDialogClosed") state_->dialogOpen = false;
        Post([method, params, sessionId](State& s) { OnEvent(s, method, params, sessionId); });
      },
      [this] {
        Post([](State& s) {
          s.exited = true;
          if (!s.closing && s.events) s.events->ProcessFailed(kBrowserProcessExited);
        });
      });
  return {};
}

std::expected<json, std::string> ChromiumEngine::Call(const std::string& method, json params,
                                                      const std::string& session) {
  auto result = std::make_shared<std::optional<std::expected<json, std::string>>>();
  MainThread* main = main_;
  pipe_->Send(method, std::move(params), session,
              [result, main](std::expected<json, std::string> r) {
                main->Post([result, r = std::move(r)]() mutable { *result = std::move(r); });
              });
  if (!main_->PumpUntil([&] { return result->has_value(); }, callTimeout_)) {
    return std::unexpected(method + ": no answer from the browser");
  }
  return std::move(**result);
}

void ChromiumEngine::Cast(const std::string& method, json params, ErrorFn onError) {
  if (!pipe_) return;
  CdpPipe::Reply reply;
  if (onError) {
    std::weak_ptr<State> weak = state_;
    MainThread* main = main_;
    reply = [weak, main, onError = std::move(onError)](std::expected<json, std::string> r) {
      std::string error;
      if (!r) {
        error = r.error();
      } else if (auto details = r->find("exceptionDetails"); details != r->end()) {
        const json& exception = details->value("exception", json::object());
        error = exception.value("description", details->value("text", std::string("exception")));
      } else if (auto text = r->find("errorText"); text != r->end() && text->is_string()) {
        error = text->get<std::string>();
      }
      if (error.empty()) return;
      main->Post([weak, onError, error] {
        if (weak.lock()) onError(error);
      });
    };
  }
  pipe_->Send(method, std::move(params), session_, std::move(reply));
}

std::expected<void, std::string> ChromiumEngine::Create(const EngineConfig& config,
                                                        MainThread& main, EngineEvents& events) {
  main_ = &main;
  callTimeout_ = config.CallTimeout;
  auto browser = FindBrowser(config.BrowserPath);
  if (!browser) return std::unexpected(browser.error());
  std::error_code ec;
  fs::create_directories(fs::path(config.DataPath) / "EBWebView", ec);
  if (ec) return std::unexpected("cannot create the user data folder: " + ec.message());
  if (auto launched = Launch(*browser, config); !launched) return launched;

  auto fail = [this](const std::string& step, const std::string& err) {
    Stop();
    return std::unexpected(fmt::format("{}: {}", step, err));
  };
  if (auto r = Call("Target.setDiscoverTargets", {{"discover", true}}, ""); !r) {
    return fail("browser did not answer", r.error());
  }
  auto targets = Call("Target.getTargets", json::object(), "");
  if (!targets) return fail("cannot list pages", targets.error());
  std::string targetId;
  for (const auto& info : targets->value("targetInfos", json::array())) {
    if (info.value("type", "") == "page") {
      targetId = info.value("targetId", "");
      break;
    }
  }
  if (targetId.empty()) {
    auto created = Call("Target.createTarget", {{"url", "about:blank"}}, "");
    if (!created) return fail("cannot open a page", created.error());
    targetId = created->value("targetId", "");
  }
  auto attached = Call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, "");
  if (!attached) return fail("cannot attach to the page", attached.error());
  session_ = attached->value("sessionId", "");
  state_->targetId = targetId;
  state_->session = session_;
  state_->mainFrameId = targetId;  // the main frame's id is the page's target id

  const std::pair<const char*, json> setup[] = {
      {"Page.enable", json::object()},
      {"Page.setLifecycleEventsEnabled", {{"enabled", true}}},
      {"Runtime.enable", json::object()},
      {"Network.enable", json::object()},
      {"Inspector.enable", json::object()},
      {"Runtime.addBinding", {{"name", kBinding}}},
      {"Runtime.addBinding", {{"name", kOpenBinding}}},
      {"Page.addScriptToEvaluateOnNewDocument", {{"source", kChannelScript}}},
      {"Page.addScriptToEvaluateOnNewDocument", {{"source", kNewWindowScript}}},
  };
  for (const auto& [method, params] : setup) {
    if (auto r = Call(method, params, session_); !r) return fail(method, r.error());
  }
  std::vector<const char*> settings{kNoZoomKeysScript};
  if (!config.DevTools) settings.push_back(kNoBrowserKeysScript);
  for (const char* script : settings) {
    if (auto r = Call("Page.addScriptToEvaluateOnNewDocument", {{"source", script}}, session_);
        !r) {
      return fail("settings", r.error());
    }
  }
  if (auto window = Call("Browser.getWindowForTarget", {{"targetId", targetId}}, ""); window) {
    windowId_ = window->value("windowId", 0);
    state_->windowId = windowId_;
    const json& bounds = window->value("bounds", json::object());
    const int left = bounds.value("left", 0), top = bounds.value("top", 0);
    state_->window = {{left, top, left + bounds.value("width", 0), top + bounds.value("height", 0)},
                      StateOf(bounds.value("windowState", "normal"))};
  }
  state_->cast = [this](const std::string& method, json params, const std::string& session) {
    if (pipe_) pipe_->Send(method, std::move(params), session, nullptr);
  };
  // Every new page target (window.open, a target=_blank link, a modified
  // click, a browser shortcut) is held before it loads anything and closed;
  // the page's request reaches the application instead.
  if (auto r = Call(
          "Target.setAutoAttach",
          {{"autoAttach", true},
           {"waitForDebuggerOnStart", true},
           {"flatten", true},
           {"filter", json::array({{{"type", "page"}, {"exclude", false}}, {{"exclude", true}}})}},
          "");
      !r) {
    return fail("new window guard", r.error());
  }
  state_->guardNewWindows = true;
  state_->events = &events;
  heartbeatScope_ = std::make_unique<ctx::Scope>(ctx::Context::Background());
  heartbeat_ = std::thread(
      [this, ctx = heartbeatScope_->context(), limit = config.UnresponsiveAfter,
       watchWindow = !config.Headless && windowId_ != 0] { Heartbeat(ctx, limit, watchWindow); });
  return {};
}

// Pings the page and, headed, polls the window: a user's move, resize,
// minimise or maximise has no event of its own in the protocol.
void ChromiumEngine::Heartbeat(ctx::Context ctx, std::chrono::milliseconds limit,
                               bool watchWindow) {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::max<Clock::duration>(std::chrono::milliseconds(250), limit / 4);
  const auto tick = watchWindow ? std::min<Clock::duration>(kWindowPoll, interval) : interval;
  auto answered = std::make_shared<std::atomic<bool>>(true);
  Clock::time_point sent{}, nextPing = Clock::now() + interval;
  bool reported = false;
  std::weak_ptr<State> weak = state_;
  MainThread* main = main_;
  while (ctx::Sleep(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(tick))) {
    if (watchWindow) {
      // Sent from the main thread, where our own changes are counted, so the
      // answer can tell whether one of them came after it was asked.
      main->Post([this, weak, main] {
        auto s = weak.lock();
        if (!s || !pipe_) return;
        pipe_->Send("Browser.getWindowBounds", {{"windowId", windowId_}}, "",
                    [weak, main, seen = s->placements](std::expected<json, std::string> r) {
                      if (!r) return;
                      main->Post([weak, seen, bounds = r->value("bounds", json::object())] {
                        if (auto s = weak.lock()) OnWindowBounds(*s, seen, bounds);
                      });
                    });
      });
    }
    if (Clock::now() < nextPing) continue;
    nextPing = Clock::now() + interval;
    if (state_->crashed) {
      answered->store(true);
      reported = false;
      continue;
    }
    if (state_->dialogOpen) {
      // A page that waits for its user is not hung; the clock starts again
      // once the dialog is answered.
      sent = Clock::now();
      reported = false;
      continue;
    }
    if (answered->load()) {
      reported = false;
      answered->store(false);
      sent = Clock::now();
      pipe_->Send("Runtime.evaluate", {{"expression", "0"}}, session_,
                  [answered](std::expected<json, std::string>) { answered->store(true); });
    } else if (!reported && Clock::now() - sent > limit) {
      reported = true;
      Post([](State& s) {
        if (!s.closing && !s.crashed && !s.dialogOpen && s.events)
          s.events->ProcessFailed(kRenderProcessUnresponsive);
      });
    }
  }
}

void ChromiumEngine::OnWindowBounds(State& s, std::uint64_t placements, const json& bounds) {
  // A report that may predate our own last change says nothing of the user.
  if (placements != s.placements || s.closing) return;
  const int left = bounds.value("left", s.window.Bounds.Left);
  const int top = bounds.value("top", s.window.Bounds.Top);
  BrowserWindow now{{left, top, left + bounds.value("width", s.window.Bounds.Width()),
                     top + bounds.value("height", s.window.Bounds.Height())},
                    StateOf(bounds.value("windowState", "normal"))};
  // A minimised window keeps its last bounds, as the window model does.
  if (now.State == WindowState::kMinimized) now.Bounds = s.window.Bounds;
  if (now == s.window) return;
  if (std::chrono::steady_clock::now() < s.settleUntil) {
    if (s.window.State == WindowState::kNormal && s.cast) {
      const win::Rect& b = s.window.Bounds;
      ++s.placements;
      s.cast("Browser.setWindowBounds",
             {{"windowId", s.windowId},
              {"bounds",
               {{"windowState", "normal"},
                {"left", b.Left},
                {"top", b.Top},
                {"width", b.Width()},
                {"height", b.Height()}}}},
             "");
    }
    return;
  }
  s.window = now;
  if (s.events) s.events->WindowChanged(now);
}

void ChromiumEngine::Crashed(State& s) {
  if (s.crashed.exchange(true) || s.closing) return;
  if (s.events) s.events->ProcessFailed(kRenderProcessExited);
}

void ChromiumEngine::OnBrowserEvent(State& s, const std::string& method, const json& params) {
  if (method == "Target.targetCrashed") {
    if (params.value("targetId", "") == s.targetId) Crashed(s);
    return;
  }
  if (!s.guardNewWindows || !s.cast) return;
  const json& info = params.value("targetInfo", json::object());
  const std::string id = info.value("targetId", "");
  if (info.value("type", "") != "page" || id.empty() || id == s.targetId) return;
  if (method == "Target.targetCreated") {
    // A window the page opened itself was reported by Page.windowOpen; one
    // the browser opened for a modified click or a shortcut is reported here.
    const std::string url = info.value("url", "");
    if (info.value("openerId", "") != s.targetId && !url.empty() && url != "about:blank" &&
        s.events) {
      s.events->NewWindowRequested(url);
    }
    s.cast("Target.closeTarget", {{"targetId", id}}, "");
  } else if (method == "Target.attachedToTarget") {
    s.cast("Target.closeTarget", {{"targetId", id}}, "");
  }
}

// The application answers, or leaves the dialog to the browser's own.
void ChromiumEngine::OnDialog(State& s, const json& params) {
  if (!s.events || !s.cast) return;
  const ScriptDialog dialog{DialogKindOf(params.value("type", "alert")),
                            params.value("message", ""), params.value("defaultPrompt", ""),
                            params.value("url", "")};
  const auto answer = s.events->ScriptDialogOpening(dialog);
  if (!answer) return;
  json reply{{"accept", answer->Accept}};
  if (dialog.Kind == ScriptDialogKind::kPrompt && answer->Accept) {
    reply["promptText"] = answer->PromptText;
  }
  s.cast("Page.handleJavaScriptDialog", std::move(reply), s.session);
}

void ChromiumEngine::Complete(State& s, const std::string& loaderId, bool success, int status,
                              int http) {
  if (!loaderId.empty() && loaderId == s.lastCompleted) return;
  s.lastCompleted = loaderId;
  if (s.events) s.events->NavigationCompleted({success, status, http});
}

void ChromiumEngine::OnEvent(State& s, const std::string& method, const json& params,
                             const std::string& sessionId) {
  if (sessionId.empty()) {
    OnBrowserEvent(s, method, params);
    return;
  }
  if (sessionId != s.session) return;
  if (method == "Inspector.targetCrashed") {
    Crashed(s);
  } else if (method == "Page.windowOpen") {
    if (s.events) s.events->NewWindowRequested(params.value("url", ""));
  } else if (method == "Page.javascriptDialogOpening") {
    OnDialog(s, params);
  } else if (method == "Page.frameNavigated") {
    const json& frame = params.value("frame", json::object());
    if (frame.contains("parentId")) return;
    s.mainFrameId = frame.value("id", s.mainFrameId);
    const std::string unreachable = frame.value("unreachableUrl", "");
    const std::string url = frame.value("url", "");
    s.errorPage = !unreachable.empty() || url.starts_with("chrome-error:");
    s.source = unreachable.empty() ? url + frame.value("urlFragment", "") : unreachable;
    s.crashed = false;
  } else if (method == "Page.navigatedWithinDocument") {
    if (params.value("frameId", "") == s.mainFrameId) s.source = params.value("url", s.source);
  } else if (method == "Network.requestWillBeSent") {
    const std::string requestId = params.value("requestId", "");
    if (params.value("type", "") == "Document" && requestId == params.value("loaderId", "") &&
        params.value("frameId", "") == s.mainFrameId) {
      const json& request = params.value("request", json::object());
      s.pending = {requestId, request.value("url", ""), 0};
    }
  } else if (method == "Network.responseReceived") {
    if (params.value("requestId", "") == s.pending.loaderId && !s.pending.loaderId.empty()) {
      s.pending.http = params.value("response", json::object()).value("status", 0);
    }
  } else if (method == "Network.loadingFailed") {
    if (params.value("requestId", "") == s.pending.loaderId && !s.pending.loaderId.empty()) {
      // The failed address is the document's, as the error page commits it.
      s.source = s.pending.url;
      Complete(s, s.pending.loaderId, false,
               WebErrorStatusFromNetError(params.value("errorText", "")), s.pending.http);
    }
  } else if (method == "Page.lifecycleEvent") {
    if (params.value("name", "") != "load" || params.value("frameId", "") != s.mainFrameId ||
        s.errorPage) {
      return;
    }
    const std::string loaderId = params.value("loaderId", "");
    const int http = loaderId == s.pending.loaderId ? s.pending.http : 0;
    Complete(s, loaderId, http < 400, kStatusUnknown, http);
  } else if (method == "Runtime.executionContextCreated") {
    const json& context = params.value("context", json::object());
    const json& aux = context.value("auxData", json::object());
    if (aux.value("isDefault", false))
      s.contexts[context.value("id", 0)] = aux.value("frameId", "");
  } else if (method == "Runtime.executionContextDestroyed") {
    s.contexts.erase(params.value("executionContextId", 0));
  } else if (method == "Runtime.executionContextsCleared") {
    s.contexts.clear();
  } else if (method == "Runtime.bindingCalled" && params.value("name", "") == kOpenBinding) {
    if (s.events) s.events->NewWindowRequested(params.value("payload", ""));
  } else if (method == "Runtime.bindingCalled") {
    if (params.value("name", "") != kBinding) return;
    // Only the top-level document's own world may post; the sender's address
    // is the browser's record of that document, not anything the page says.
    const auto it = s.contexts.find(params.value("executionContextId", 0));
    if (it == s.contexts.end() || it->second != s.mainFrameId) return;
    const std::string payload = params.value("payload", "");
    const auto value = json::parse(payload, nullptr, false);
    const std::string message =
        !value.is_discarded() && value.is_string() ? value.get<std::string>() : payload;
    if (s.events) s.events->WebMessage(s.source, message);
  } else if (method == "Fetch.requestPaused") {
    if (s.events) {
      s.events->ResourceRequested({params.value("requestId", ""),
                                   params.value("request", json::object()).value("url", "")});
    }
  }
}

// Only what differs from the browser window as last seen is changed: the
// window model knows the user's own minimise and maximise (the browser
// reported them), so a window stays as the user left it.
void ChromiumEngine::Place(const Placement& p) {
  if (windowId_ == 0) return;
  BrowserWindow& window = state_->window;
  if (!p.Visible || p.State == win::ShowState::kMinimized) {
    // Before its first showing the window is left alone: minimising a
    // window that was never shown cannot always be undone (without a
    // window manager), and the launcher shows it right after creating it.
    if (shown_ && window.State != WindowState::kMinimized) {
      window.State = WindowState::kMinimized;
      SetWindow({{"windowState", "minimized"}});
    }
    return;
  }
  shown_ = true;
  const WindowState wanted =
      p.State == win::ShowState::kMaximized ? WindowState::kMaximized : WindowState::kNormal;
  const win::Rect bounds{p.Bounds.Left, p.Bounds.Top, p.Bounds.Left + std::max(p.Bounds.Width(), 1),
                         p.Bounds.Top + std::max(p.Bounds.Height(), 1)};
  if (window.State != wanted) {
    // A restore may land after the bounds sent with it.
    if (window.State == WindowState::kMinimized) {
      state_->settleUntil = std::chrono::steady_clock::now() + kWindowSettle;
    }
    window.State = wanted;
    SetWindow({{"windowState", wanted == WindowState::kMaximized ? "maximized" : "normal"}});
  }
  if (wanted == WindowState::kNormal && bounds != window.Bounds) {
    window.Bounds = bounds;
    SetWindow({{"left", bounds.Left},
               {"top", bounds.Top},
               {"width", bounds.Width()},
               {"height", bounds.Height()}});
  }
}

void ChromiumEngine::SetWindow(const json& bounds) {
  ++state_->placements;
  Cast("Browser.setWindowBounds", {{"windowId", windowId_}, {"bounds", bounds}});
}

std::expected<void, std::string> ChromiumEngine::SetBackground(std::uint8_t r, std::uint8_t g,
                                                               std::uint8_t b) {
  auto res = Call("Emulation.setDefaultBackgroundColorOverride",
                  {{"color", {{"r", r}, {"g", g}, {"b", b}, {"a", 1}}}}, session_);
  if (!res) return std::unexpected(res.error());
  return {};
}

std::expected<void, std::string> ChromiumEngine::InterceptOrigin(const std::string& origin) {
  auto res = Call(
      "Fetch.enable",
      {{"patterns", json::array({{{"urlPattern", origin + "/*"}, {"requestStage", "Request"}}})}},
      session_);
  if (!res) return std::unexpected(res.error());
  return {};
}

std::expected<void, std::string> ChromiumEngine::SetUserAgent(const std::string& userAgent) {
  auto res = Call("Network.setUserAgentOverride", {{"userAgent", userAgent}}, session_);
  if (!res) return std::unexpected(res.error());
  return {};
}

// The protocol has no call for the browser's own zoom, and a device-metrics
// override only raises the pixel ratio (CSS pixels keep their size on screen,
// and a headed window draws nothing). The root element's zoom reflows the
// document at the smaller width and makes every CSS pixel larger, for this
// document and every later one.
void ChromiumEngine::SetZoom(double factor) {
  if (!pipe_ || !(factor > 0)) return;
  std::string script = kZoomScriptTemplate;
  script.replace(script.find("%s"), 2, fmt::format("{}", factor));
  if (!zoomScriptId_.empty()) {
    Cast("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", zoomScriptId_}});
    zoomScriptId_.clear();
  }
  if (factor != 1) {
    if (auto added =
            Call("Page.addScriptToEvaluateOnNewDocument", {{"source", script}}, session_)) {
      zoomScriptId_ = added->value("identifier", "");
    }
  }
  Cast("Runtime.evaluate", {{"expression", script}});
}

void ChromiumEngine::Focus() { Cast("Page.bringToFront", json::object()); }

void ChromiumEngine::Navigate(const std::string& url) {
  if (!pipe_) return;
  std::weak_ptr<State> weak = state_;
  MainThread* main = main_;
  // Failures before any request (no loader) produce no network events, so
  // the answer completes the navigation itself.
  pipe_->Send("Page.navigate", {{"url", url}}, session_,
              [weak, main, url](std::expected<json, std::string> r) {
                main->Post([weak, url, r = std::move(r)] {
                  auto s = weak.lock();
                  if (!s) return;
                  if (!r) {
                    if (s->events) s->events->Diagnostic("navigation refused: " + r.error());
                    return;
                  }
                  const std::string errorText = r->value("errorText", "");
                  if (errorText.empty() || !r->value("loaderId", "").empty()) return;
                  s->source = url;
                  Complete(*s, "", false, WebErrorStatusFromNetError(errorText), 0);
                });
              });
}

void ChromiumEngine::Evaluate(const std::string& script, ErrorFn onError) {
  Cast("Runtime.evaluate", {{"expression", script}, {"awaitPromise", false}}, std::move(onError));
}

void ChromiumEngine::AddInitScript(const std::string& script, ErrorFn onError) {
  Cast("Page.addScriptToEvaluateOnNewDocument", {{"source", script}}, std::move(onError));
}

std::expected<void, std::string> ChromiumEngine::OpenDevTools() {
  return std::unexpected(
      std::string("the developer tools window is not available over the browser pipe"));
}

void ChromiumEngine::Respond(const std::string& requestId, const WebResourceResponse& response,
                             ErrorFn onError) {
  Cast("Fetch.fulfillRequest",
       {{"requestId", requestId},
        {"responseCode", response.Status},
        {"responsePhrase", response.Reason},
        {"responseHeaders", ParseHeaders(response.Headers)},
        {"body", Base64(response.Body)}},
       std::move(onError));
}

void ChromiumEngine::Continue(const std::string& requestId) {
  Cast("Fetch.continueRequest", {{"requestId", requestId}});
}

// The whole document, not only the part the window shows: its size first,
// then the image of that area.
void ChromiumEngine::CaptureScreenshot(ScreenshotFn done) {
  if (!pipe_) {
    done(std::unexpected(std::string("the browser does not run")));
    return;
  }
  std::weak_ptr<State> weak = state_;
  MainThread* main = main_;
  auto capture = [this, weak, main, done](const json& clip) {
    // Posted closures run on the main thread, where the engine is destroyed
    // too, so a live state means a live engine.
    if (!weak.lock()) return;
    if (!pipe_) return done(std::unexpected(std::string("the browser does not run")));
    json params{{"format", "png"}};
    if (!clip.is_null()) {
      params["clip"] = clip;
      params["captureBeyondViewport"] = true;
    }
    pipe_->Send("Page.captureScreenshot", std::move(params), session_,
                [weak, main, done](std::expected<json, std::string> r) {
                  main->Post([weak, done, r = std::move(r)] {
                    if (!weak.lock()) return;
                    if (!r) return done(std::unexpected(r.error()));
                    auto png = DecodeBase64(r->value("data", ""));
                    if (!png || png->empty()) {
                      return done(std::unexpected(std::string("the browser sent no image")));
                    }
                    done(std::move(*png));
                  });
                });
  };
  pipe_->Send("Page.getLayoutMetrics", json::object(), session_,
              [main, capture](std::expected<json, std::string> metrics) {
                // Without the document's size, the window's part will do.
                json clip;
                if (metrics) {
                  const json size = metrics->value("cssContentSize", json::object());
                  const double width = size.value("width", 0.0);
                  const double height = std::min(size.value("height", 0.0), kMaxCaptureHeight);
                  if (width > 0 && height > 0) {
                    clip = {{"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"scale", 1}};
                  }
                }
                main->Post([capture, clip] { capture(clip); });
              });
}

void ChromiumEngine::Stop() {
  state_->closing = true;
  if (heartbeatScope_) heartbeatScope_->Cancel();
  if (heartbeat_.joinable()) heartbeat_.join();
  if (pid_ > 0) {
    if (pipe_ && !pipe_->Closed()) pipe_->Send("Browser.close", json::object(), "", nullptr);
    // A browser that does not end on its own is stopped with its helpers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    if (r == 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pipe_.reset();
  outputStop_->store(true);
  if (outputReader_.joinable()) outputReader_.join();
  if (outputFd_ >= 0) ::close(std::exchange(outputFd_, -1));
}

}  // namespace

std::unique_ptr<Engine> NewChromiumEngine() { return std::make_unique<ChromiumEngine>(); }

int BrowserProcessId(const Engine& engine) {
  const auto* chromium = dynamic_cast<const ChromiumEngine*>(&engine);
  return chromium ? chromium->pid() : -1;
}

}  // namespace kestru::webview
