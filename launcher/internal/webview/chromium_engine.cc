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
// Taller documents are cut here; the browser refuses far larger images.
constexpr double kMaxCaptureHeight = 8000;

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

// Without developer tools: no context menu and no developer tools keys.
constexpr const char* kNoDevToolsScript = R"JS((() => {
  addEventListener("contextmenu", (e) => e.preventDefault(), true);
  addEventListener("keydown", (e) => {
    const key = (e.key || "").toUpperCase();
    if (key === "F12" || (e.ctrlKey && e.shiftKey && "IJC".includes(key)) || (e.ctrlKey && key === "U"))
      e.preventDefault();
  }, true);
})();)JS";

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
  void Heartbeat(ctx::Context ctx, std::chrono::milliseconds limit);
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
    args.push_back("--app=about:blank");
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
      {"Page.addScriptToEvaluateOnNewDocument", {{"source", kChannelScript}}},
  };
  for (const auto& [method, params] : setup) {
    if (auto r = Call(method, params, session_); !r) return fail(method, r.error());
  }
  if (!config.DevTools) {
    if (auto r = Call("Page.addScriptToEvaluateOnNewDocument", {{"source", kNoDevToolsScript}},
                      session_);
        !r) {
      return fail("settings", r.error());
    }
  }
  if (auto window = Call("Browser.getWindowForTarget", {{"targetId", targetId}}, ""); window) {
    windowId_ = window->value("windowId", 0);
  }
  state_->events = &events;
  heartbeatScope_ = std::make_unique<ctx::Scope>(ctx::Context::Background());
  heartbeat_ = std::thread([this, ctx = heartbeatScope_->context(),
                            limit = config.UnresponsiveAfter] { Heartbeat(ctx, limit); });
  return {};
}

void ChromiumEngine::Heartbeat(ctx::Context ctx, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::max<Clock::duration>(std::chrono::milliseconds(250), limit / 4);
  auto answered = std::make_shared<std::atomic<bool>>(true);
  Clock::time_point sent{};
  bool reported = false;
  while (ctx::Sleep(ctx, interval)) {
    if (state_->crashed) {
      answered->store(true);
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
        if (!s.closing && !s.crashed && s.events)
          s.events->ProcessFailed(kRenderProcessUnresponsive);
      });
    }
  }
}

void ChromiumEngine::Crashed(State& s) {
  if (s.crashed.exchange(true) || s.closing) return;
  if (s.events) s.events->ProcessFailed(kRenderProcessExited);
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
    if (method == "Target.targetCrashed" && params.value("targetId", "") == s.targetId) Crashed(s);
    return;
  }
  if (sessionId != s.session) return;
  if (method == "Inspector.targetCrashed") {
    Crashed(s);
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

void ChromiumEngine::Place(const Placement& p) {
  if (windowId_ == 0) return;
  if (!p.Visible) {
    Cast("Browser.setWindowBounds",
         {{"windowId", windowId_}, {"bounds", {{"windowState", "minimized"}}}});
    return;
  }
  Cast("Browser.setWindowBounds",
       {{"windowId", windowId_}, {"bounds", {{"windowState", "normal"}}}});
  Cast("Browser.setWindowBounds", {{"windowId", windowId_},
                                   {"bounds",
                                    {{"left", p.Bounds.Left},
                                     {"top", p.Bounds.Top},
                                     {"width", std::max(p.Bounds.Width(), 1)},
                                     {"height", std::max(p.Bounds.Height(), 1)}}}});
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

void ChromiumEngine::SetZoom(double factor) {
  Cast("Emulation.setDeviceMetricsOverride",
       {{"width", 0}, {"height", 0}, {"deviceScaleFactor", factor}, {"mobile", false}});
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
