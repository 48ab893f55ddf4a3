#include "launcher/internal/webview/chromium_engine.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/ctx/tasks.h"
#include "launcher/internal/text/text.h"
#include "launcher/internal/webview/cdp_pipe.h"
#include "launcher/internal/webview/chromium_launch.h"
#include "launcher/internal/webview/event_machine.h"
#include "launcher/internal/webview/page_scripts.h"

namespace kestru::webview {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A page's longest message, each UTF-16 unit escaped as six bytes, stays
// well inside what the connection takes in one message.
static_assert(CdpPipe::kMaxMessageBytes >= 4 * 6 * kMaxWebMessageChars);

// Taller documents are cut here; the browser refuses far larger images.
constexpr double kMaxCaptureHeight = 8000;
// How often the headed window's bounds and state are read back.
constexpr std::chrono::milliseconds kWindowPoll{300};
// The page is pinged at least this far apart, however short its limit.
constexpr std::chrono::milliseconds kMinPingInterval{250};
// How long a closing browser may take to end before it is killed.
constexpr std::chrono::seconds kStopGrace{5};
constexpr std::chrono::milliseconds kStopPoll{20};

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

// The DevTools call layer over the browser's pipe: commands and their
// answers, the browser's process and output, and the heartbeat. What the
// events mean is the event machine's.
class ChromiumEngine final : public Engine, private CommandSink {
 public:
  ChromiumEngine() : machine_(std::make_shared<EventMachine>()) {}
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
  std::string Source() const override { return machine_->source(); }
  void CaptureScreenshot(ScreenshotFn done) override;

  int pid() const { return pid_; }

 private:
  // The machine's commands: sent without waiting for their answers.
  void Send(Command command) override {
    if (pipe_) pipe_->Send(command.method, std::move(command.params), command.session, nullptr);
  }

  std::expected<void, std::string> Launch(const std::string& browser, const EngineConfig& config);
  std::expected<json, std::string> Call(const std::string& method, json params,
                                        const std::string& session);
  void Cast(const std::string& method, json params, ErrorFn onError = nullptr);
  // Runs `fn` on the main thread unless the engine is gone by then.
  void Post(std::function<void(EventMachine&)> fn);
  void Heartbeat(ctx::Context ctx, std::chrono::milliseconds limit, bool watchWindow);
  void Stop();

  // Main-thread state that posted closures reach through a weak pointer, so
  // that nothing runs against a destroyed engine.
  std::shared_ptr<EventMachine> machine_;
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
  std::chrono::milliseconds callTimeout_ = kDefaultCallTimeout;
  std::string zoomScriptId_;
};

void ChromiumEngine::Post(std::function<void(EventMachine&)> fn) {
  std::weak_ptr<EventMachine> weak = machine_;
  main_->Post([weak, fn = std::move(fn)] {
    if (auto m = weak.lock()) fn(*m);
  });
}

std::expected<void, std::string> ChromiumEngine::Launch(const std::string& browser,
                                                        const EngineConfig& config) {
  auto started = StartBrowser(browser, config);
  if (!started) return std::unexpected(started.error());
  pid_ = started->pid;
  outputFd_ = started->output;
  std::weak_ptr<EventMachine> weak = machine_;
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
          if (auto m = weak.lock()) m->OnBrowserOutput(line);
        });
      }
    }
  });

  pipe_ = std::make_unique<CdpPipe>(
      started->toBrowser, started->fromBrowser,
      [this](const std::string& method, const json& params, const std::string& sessionId) {
        machine_->OnEventArrived(method);
        Post(
            [method, params, sessionId](EventMachine& m) { m.OnEvent(method, params, sessionId); });
      },
      [this] { Post([](EventMachine& m) { m.OnBrowserExited(); }); });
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
    std::weak_ptr<EventMachine> weak = machine_;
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
  machine_->Attach(targetId, session_);

  const std::pair<const char*, json> setup[] = {
      {"Page.enable", json::object()},
      {"Page.setLifecycleEventsEnabled", {{"enabled", true}}},
      {"Runtime.enable", json::object()},
      {"Network.enable", json::object()},
      {"Inspector.enable", json::object()},
      {"Runtime.addBinding", {{"name", kMessageBinding}}},
      {"Runtime.addBinding", {{"name", kOpenWindowBinding}}},
      {"Page.addScriptToEvaluateOnNewDocument", {{"source", ChannelScript()}}},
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
    machine_->SetWindow(windowId_, BrowserWindowOf(window->value("bounds", json::object())));
  }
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
  machine_->Start(&events, this);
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
  const auto interval = std::max<Clock::duration>(kMinPingInterval, limit / 4);
  const auto tick = watchWindow ? std::min<Clock::duration>(kWindowPoll, interval) : interval;
  auto answered = std::make_shared<std::atomic<bool>>(true);
  Clock::time_point sent{}, nextPing = Clock::now() + interval;
  bool reported = false;
  std::weak_ptr<EventMachine> weak = machine_;
  MainThread* main = main_;
  while (ctx::Sleep(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(tick))) {
    if (watchWindow) {
      // Sent from the main thread, where our own changes are counted, so the
      // answer can tell whether one of them came after it was asked.
      main->Post([this, weak, main] {
        auto m = weak.lock();
        if (!m || !pipe_) return;
        pipe_->Send("Browser.getWindowBounds", {{"windowId", windowId_}}, "",
                    [weak, main, seen = m->placements()](std::expected<json, std::string> r) {
                      if (!r) return;
                      main->Post([weak, seen, bounds = r->value("bounds", json::object())] {
                        if (auto m = weak.lock()) {
                          m->OnWindowBounds(seen, bounds, std::chrono::steady_clock::now());
                        }
                      });
                    });
      });
    }
    if (Clock::now() < nextPing) continue;
    nextPing = Clock::now() + interval;
    if (machine_->crashed()) {
      answered->store(true);
      reported = false;
      continue;
    }
    if (machine_->dialogOpen()) {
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
      Post([](EventMachine& m) { m.OnUnresponsive(); });
    }
  }
}

void ChromiumEngine::Place(const Placement& p) {
  for (auto& command : machine_->Place(p, std::chrono::steady_clock::now())) {
    Cast(command.method, std::move(command.params));
  }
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
  std::weak_ptr<EventMachine> weak = machine_;
  MainThread* main = main_;
  pipe_->Send("Page.navigate", {{"url", url}}, session_,
              [weak, main, url](std::expected<json, std::string> r) {
                main->Post([weak, url, r = std::move(r)] {
                  if (auto m = weak.lock()) m->OnNavigateAnswer(url, r);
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
  std::weak_ptr<EventMachine> weak = machine_;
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
  machine_->OnClosing();
  if (heartbeatScope_) heartbeatScope_->Cancel();
  if (heartbeat_.joinable()) heartbeat_.join();
  if (pid_ > 0) {
    if (pipe_ && !pipe_->Closed()) pipe_->Send("Browser.close", json::object(), "", nullptr);
    // A browser that does not end on its own is stopped with its helpers.
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kStopPoll);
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
