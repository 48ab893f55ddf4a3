// The web view in headless Chromium: how long a cold start takes from Embed
// to the first completed internal page, and how long a bridge call takes
// from the page's invoke to its resolved promise (p50 and p99 over 1000
// calls, timed by the page itself). The baseline of the same run is the bare
// message path without the bridge: the page posts a message and the host
// answers it at once with a script; for the start, the browser itself
// started by hand with the same flags. At the end the program prints the
// figures and checks the targets: first page under 1.5 s, bridge p50 under
// 2 ms and, in alternating rounds, within 1.2 times the bare round trip. The
// page's clock moves in 0.1 ms steps, so that ratio compares the means of the
// fastest 90% of each path rather than their coarse medians; the same ratio
// on the host's clock is printed beside it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "launcher/internal/bridge/bridge.h"
#include "launcher/internal/fdio/process.h"
#include "launcher/internal/webview/cdp_pipe.h"
#include "launcher/internal/webview/chromium_engine.h"
#include "launcher/internal/webview/test_support.h"
#include "launcher/internal/webview/view.h"
#include "launcher/internal/win/desktop_model.h"
#include "launcher/internal/win/window.h"
#include "launcher/internal/win/window_testing.h"

namespace {

namespace bridge = kestru::bridge;
namespace webview = kestru::webview;
namespace win = kestru::win;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The launcher's internal pages origin, answered from memory.
constexpr std::string_view kOrigin = "https://kestru.invalid";
// The bridge's own guard on its replies, for the bare path of the same shape.
constexpr std::string_view kShapedGuard = "(window.location.origin===\"https://kestru.invalid\")";
constexpr auto kWait = std::chrono::milliseconds(60s);
constexpr int kColdStarts = 5;
constexpr int kWarmUpCalls = 20;
constexpr int kMeasuredCalls = 1000;
constexpr double kFirstPageTargetMs = 1500;
constexpr double kBridgeP50TargetMs = 2;
constexpr double kBridgeOverBareTarget = 1.2;

// The page times its own calls and posts the list back when done. The bare
// path posts "bare:<n>" and waits for the host to call __bareReply(n).
constexpr const char kPage[] = R"html(<!doctype html>
<meta charset="utf-8"><title>bench</title>
<script>
'use strict';
const bareWaiting = new Map();
window.__bareReply = (n) => {
  const resolve = bareWaiting.get(n);
  bareWaiting.delete(n);
  if (resolve) resolve(n);
};
function bareEcho(n) {
  return new Promise((resolve) => {
    bareWaiting.set(n, resolve);
    chrome.webview.postMessage('bare:' + n);
  });
}
// The bare path with a reply of the bridge's shape: the same origin guard,
// a host object to call through, and an id that never repeats, so the reply
// script is new text on every call, as a bridge reply is.
const shapedWaiting = new Map();
let shapedNext = Math.floor(Math.random() * 2 ** 40);
Object.defineProperty(window, '__shapedHost', {
  value: Object.freeze({
    resolve(id, ok, value) {
      const resolve = shapedWaiting.get(id);
      shapedWaiting.delete(id);
      if (resolve) resolve(value);
    },
  }),
});
function shapedEcho(n) {
  return new Promise((resolve) => {
    const id = ++shapedNext;
    shapedWaiting.set(id, resolve);
    chrome.webview.postMessage('shaped:' + id + ':' + n);
  });
}
function bridgeEcho(n) {
  return quandrel.bench.echo(n);
}
window.runCalls = async (kind, warmUp, count) => {
  const call = kind === 'bridge' ? bridgeEcho : kind === 'shaped' ? shapedEcho : bareEcho;
  const times = [];
  let error = '';
  try {
    for (let i = 0; i < warmUp; i++) await call(i);
    for (let i = 0; i < count; i++) {
      const start = performance.now();
      const answer = await call(i);
      times.push(performance.now() - start);
      if (answer !== i) throw new Error('echo gave ' + answer + ' for ' + i);
    }
  } catch (err) {
    error = String(err);
  }
  chrome.webview.postMessage({report: kind, times: times, error: error});
};
</script>)html";

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double Mean(const std::vector<double>& values) {
  if (values.empty()) return -1;
  double sum = 0;
  for (const double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// The mean of the values without the slowest tenth: a finer centre than a
// median of the page's coarse clock readings, and untouched by stalls.
double TrimmedMean(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  values.resize(values.size() - values.size() / 10);
  return Mean(values);
}

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The run's private folder: the browser's home, XDG folders and user data,
// and the window's runtime folder. Removed at the end.
class Sandbox {
 public:
  Sandbox() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "webview-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    for (const char* name :
         {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
      const auto path = dir_ / name;
      std::filesystem::create_directories(path);
      ::setenv(name, path.c_str(), 1);
    }
  }
  ~Sandbox() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  bool ok() const { return !dir_.empty(); }
  // A fresh user data folder, so every start is a first start.
  std::string NewDataPath() { return (dir_ / ("webview-" + std::to_string(++sessions_))).string(); }

 private:
  std::filesystem::path dir_;
  int sessions_ = 0;
};

Sandbox* g_sandbox = nullptr;

// Baseline of the start: the same browser with the same flags, started and
// driven by hand over the DevTools pipe through the fewest steps that load a
// page (attach, enable page events, navigate to an inline page, wait for its
// load event). This is the part of a start that nothing above the browser
// can shorten.
class BareBrowser {
 public:
  struct Times {
    double first_answer_ms = -1;  // the browser answers its first command
    double first_page_ms = -1;    // the page's load event
  };

  ~BareBrowser() {
    pipe_.reset();
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::expected<Times, std::string> Start(const std::string& dataPath) {
    int toBrowser[2], fromBrowser[2];
    if (::pipe2(toBrowser, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
    if (::pipe2(fromBrowser, O_CLOEXEC) != 0) {
      ::close(toBrowser[0]);
      ::close(toBrowser[1]);
      return std::unexpected("pipe failed");
    }
    // The same loopback-only flags the measured web view gets.
    std::vector<std::string> args{"chromium"};
    for (auto& arg : webview::testing::IsolationArgs(/*headless=*/true)) args.push_back(arg);
    args.insert(args.end(),
                {"--remote-debugging-pipe", "--user-data-dir=" + dataPath, "about:blank"});
    namespace fdio = kestru::fdio;
    const fdio::SpawnRequest request{.program = args[0],
                                     .argv = args,
                                     .searchPath = true,
                                     .fds = {{0, fdio::DevNull{}},
                                             {1, fdio::DevNull{}},
                                             {2, fdio::DevNull{}},
                                             {3, fdio::CopyOf{toBrowser[0]}},
                                             {4, fdio::CopyOf{fromBrowser[1]}}},
                                     .newProcessGroup = true};
    const auto start = Clock::now();
    const auto pid = fdio::Spawn(request);
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    if (!pid) {
      ::close(toBrowser[1]);
      ::close(fromBrowser[0]);
      return std::unexpected("cannot start chromium");
    }
    pid_ = *pid;
    pipe_ = std::make_unique<webview::CdpPipe>(
        toBrowser[1], fromBrowser[0],
        [loaded = loaded_](const std::string& method, const nlohmann::json&, const std::string&) {
          if (method == "Page.loadEventFired") loaded->Set(nlohmann::json::object());
        },
        nullptr);

    Times times;
    const auto version = Call("Browser.getVersion", nlohmann::json::object(), "");
    if (!version) return std::unexpected(version.error());
    times.first_answer_ms = MillisecondsSince(start);
    const auto targets = Call("Target.getTargets", nlohmann::json::object(), "");
    if (!targets) return std::unexpected(targets.error());
    std::string targetId;
    for (const auto& info : targets->value("targetInfos", nlohmann::json::array())) {
      if (info.value("type", "") == "page") targetId = info.value("targetId", "");
    }
    if (targetId.empty()) return std::unexpected("no page");
    const auto attached =
        Call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, "");
    if (!attached) return std::unexpected(attached.error());
    const std::string session = attached->value("sessionId", "");
    if (const auto r = Call("Page.enable", nlohmann::json::object(), session); !r) {
      return std::unexpected(r.error());
    }
    loaded_->Reset();
    if (const auto r = Call("Page.navigate", {{"url", "data:text/html,<p>bench</p>"}}, session);
        !r) {
      return std::unexpected(r.error());
    }
    if (!loaded_->Wait()) return std::unexpected("the page did not load");
    times.first_page_ms = MillisecondsSince(start);
    return times;
  }

 private:
  // One answer or event, awaited by the main thread and set from the
  // pipe's reader thread; shared so that a late one still finds it.
  class Slot {
   public:
    void Set(std::expected<nlohmann::json, std::string> value) {
      std::lock_guard lock(mu_);
      if (!value_) value_ = std::move(value);
      cv_.notify_all();
    }
    void Reset() {
      std::lock_guard lock(mu_);
      value_.reset();
    }
    std::optional<std::expected<nlohmann::json, std::string>> Wait() {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kWait, [&] { return value_.has_value(); });
      return value_;
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::expected<nlohmann::json, std::string>> value_;
  };

  std::expected<nlohmann::json, std::string> Call(const std::string& method, nlohmann::json params,
                                                  const std::string& session) {
    auto slot = std::make_shared<Slot>();
    pipe_->Send(method, std::move(params), session,
                [slot](std::expected<nlohmann::json, std::string> r) { slot->Set(std::move(r)); });
    auto answer = slot->Wait();
    if (!answer) return std::unexpected(method + ": no answer from the browser");
    return std::move(*answer);
  }

  pid_t pid_ = -1;
  std::shared_ptr<Slot> loaded_ = std::make_shared<Slot>();
  std::unique_ptr<webview::CdpPipe> pipe_;
};

// One window with its web view and bridge, wired as the launcher wires them,
// showing the bench page. Main thread only.
class Session {
 public:
  struct Batch {
    std::vector<double> times_ms;
    std::string error;
    // The same calls on the host's clock (microseconds, not coarsened as the
    // page's is): from one request's arrival to the next one's, so each
    // span is one whole round trip.
    std::vector<double> host_us;
  };

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    // Handlers finish before the view they answer into goes.
    if (bridge_) bridge_->Wait();
    bridge_.reset();
    view_.reset();
    window_.reset();
  }

  // Creates everything and loads the page; the error when that failed.
  std::optional<std::string> Open() {
    // Each session stands for a fresh launcher process.
    win::testing::AllowAnotherWindow();
    auto window = win::NewWindow(WindowConfig(), {}, std::make_shared<win::DesktopModel>());
    if (!window) return "window: " + window.error();
    window_ = std::move(*window);
    CreateBridge();

    webview::ViewSetup options;
    options.DataPath = g_sandbox->NewDataPath();
    options.InternalOrigin = std::string(kOrigin);
    options.Headless = true;
    options.BrowserArgs = webview::testing::IsolationArgs();
    const std::string page = std::string(kOrigin) + "/bench.html";

    const auto start = Clock::now();
    view_ = std::make_unique<webview::View>(kestru::logging::Logger(), options, Handlers(),
                                            webview::NewChromiumEngine(),
                                            [this](int) { failed_ = true; });
    view_->Embed(*window_);
    if (!view_->Ready()) return "web view not created: " + fatal_;
    bridge::Info info;
    info.tenant = "bench";
    info.appName = "bench";
    view_->AddInitScript(bridge_->Script(info, false));
    view_->Navigate(page);
    embed_ms_ = MillisecondsSince(start);
    if (!window_->PumpUntil([&] { return loaded_ || failed_; }, kWait)) return "page not loaded";
    if (failed_) return "browser failed: " + fatal_;
    first_page_ms_ = MillisecondsSince(start);
    if (!loaded_ok_) return "page load failed";
    return std::nullopt;
  }

  double embed_ms() const { return embed_ms_; }
  double first_page_ms() const { return first_page_ms_; }

  // Has the page make `count` timed calls of `kind` ("bridge", "bare" or
  // "shaped").
  Batch RunCalls(std::string_view kind, int warmUp, int count) {
    report_.reset();
    arrivals_.clear();
    view_->Eval("runCalls('" + std::string(kind) + "', " + std::to_string(warmUp) + ", " +
                std::to_string(count) + ")");
    if (!window_->PumpUntil([&] { return report_.has_value() || failed_; }, kWait)) {
      return {{}, "no report from the page", {}};
    }
    if (failed_) return {{}, "browser failed: " + fatal_, {}};
    Batch batch = std::move(*report_);
    // The measured calls are the last `count`; their spans end at the next
    // call's arrival, so the last call has none.
    const std::size_t first = arrivals_.size() >= static_cast<std::size_t>(count)
                                  ? arrivals_.size() - static_cast<std::size_t>(count) + 1
                                  : 1;
    for (std::size_t i = first; i < arrivals_.size(); ++i) {
      batch.host_us.push_back(
          std::chrono::duration<double, std::micro>(arrivals_[i] - arrivals_[i - 1]).count());
    }
    return batch;
  }

 private:
  static win::WindowConfig WindowConfig() {
    win::WindowConfig config;
    config.Key = "webview-bench";
    config.Title = "bench";
    return config;
  }

  void CreateBridge() {
    auto sink = std::make_shared<bridge::DispatchSink>(
        [this](std::function<void()> fn) { window_->Dispatch(std::move(fn)); },
        [this] { return view_ ? view_->Source() : std::string(); },
        [this](const std::string& script) {
          if (view_) view_->Eval(script);
        });
    bridge_ = std::make_unique<bridge::Bridge>(
        kestru::logging::Logger(), std::vector<std::string>{std::string(kOrigin)}, sink);
    bridge_->Register({.name = "bench",
                       .legacy = "",
                       .methods = {{"echo", [](const bridge::Args& args) -> bridge::HandlerResult {
                                      return bridge::Answer(args.Int(0, -1));
                                    }}}});
  }

  webview::Handlers Handlers() {
    webview::Handlers handlers;
    handlers.OnResource = [](const std::string& url) -> std::optional<webview::Resource> {
      if (!url.ends_with("/bench.html")) return std::nullopt;
      return webview::Resource{kPage, "text/html; charset=utf-8", 0};
    };
    handlers.OnNavigationCompleted = [this](const std::string& url, bool success, int, int) {
      if (loaded_ || !url.starts_with(kOrigin)) return;
      loaded_ = true;
      loaded_ok_ = success;
    };
    handlers.OnMessage = [this](const std::string& source, const std::string& message) {
      OnMessage(source, message);
    };
    handlers.OnProcessFailed = [this](int kind) {
      failed_ = true;
      fatal_ = "process failure " + std::to_string(kind);
    };
    handlers.OnFatal = [this](const std::string& error) { fatal_ = error; };
    return handlers;
  }

  void OnMessage(const std::string& source, const std::string& message) {
    if (!message.starts_with(R"({"report")")) arrivals_.push_back(Clock::now());
    if (message.starts_with("bare:")) {
      long long n = 0;
      const char* first = message.data() + 5;
      const char* last = message.data() + message.size();
      if (std::from_chars(first, last, n).ptr == last) {
        view_->Eval("window.__bareReply(" + std::to_string(n) + ")");
      }
      return;
    }
    if (message.starts_with("shaped:")) {
      // "shaped:<id>:<n>", answered as the bridge answers a call.
      const std::string_view rest = std::string_view(message).substr(7);
      const auto colon = rest.find(':');
      if (colon != std::string_view::npos) {
        view_->Eval(std::string(kShapedGuard) +
                    "&&window.__shapedHost&&window.__shapedHost.resolve(" +
                    std::string(rest.substr(0, colon)) + ",true," +
                    std::string(rest.substr(colon + 1)) + ")");
      }
      return;
    }
    if (message.starts_with(R"({"report")")) {
      const auto parsed = nlohmann::json::parse(message, nullptr, false);
      Batch batch;
      if (parsed.is_discarded()) {
        batch.error = "unreadable report";
      } else {
        batch.times_ms = parsed.value("times", std::vector<double>{});
        batch.error = parsed.value("error", std::string());
      }
      report_ = std::move(batch);
      return;
    }
    bridge_->HandleMessage(source, message);
  }

  std::unique_ptr<win::Window> window_;
  std::unique_ptr<webview::View> view_;
  std::unique_ptr<bridge::Bridge> bridge_;
  bool loaded_ = false;
  bool loaded_ok_ = false;
  bool failed_ = false;
  std::string fatal_;
  double embed_ms_ = -1;
  double first_page_ms_ = -1;
  std::optional<Batch> report_;
  std::vector<Clock::time_point> arrivals_;  // of the current batch's calls
};

struct Figures {
  std::vector<double> bare_answer_ms;
  std::vector<double> bare_page_ms;
  std::vector<double> first_page_ms;
  std::vector<double> embed_ms;
  std::vector<double> bridge_ms;
  std::vector<double> bare_ms;
  std::vector<double> paired_bridge_ms;  // alternating rounds of both paths
  std::vector<double> paired_bare_ms;
  std::vector<double> paired_bridge_host_us;
  std::vector<double> paired_bare_host_us;
  std::vector<double> paired_shaped_ms;
};
Figures g_figures;

void BM_BareBrowserStart(benchmark::State& state) {
  for (auto _ : state) {
    BareBrowser browser;
    const auto started = browser.Start(g_sandbox->NewDataPath());
    if (!started) {
      state.SkipWithError(started.error().c_str());
      return;
    }
    g_figures.bare_answer_ms.push_back(started->first_answer_ms);
    g_figures.bare_page_ms.push_back(started->first_page_ms);
    state.SetIterationTime(started->first_page_ms / 1e3);
  }
  state.counters["p50_ms"] = Percentile(g_figures.bare_page_ms, 0.5);
  state.counters["answer_p50_ms"] = Percentile(g_figures.bare_answer_ms, 0.5);
}
BENCHMARK(BM_BareBrowserStart)
    ->Iterations(kColdStarts)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Cold start: a new browser with a fresh profile each iteration.
void BM_EmbedToFirstInternalPage(benchmark::State& state) {
  for (auto _ : state) {
    Session session;
    if (const auto error = session.Open()) {
      state.SkipWithError(error->c_str());
      return;
    }
    g_figures.embed_ms.push_back(session.embed_ms());
    g_figures.first_page_ms.push_back(session.first_page_ms());
    // Manual time: closing the browser is no part of the start.
    state.SetIterationTime(session.first_page_ms() / 1e3);
  }
  state.counters["p50_ms"] = Percentile(g_figures.first_page_ms, 0.5);
  state.counters["max_ms"] = Percentile(g_figures.first_page_ms, 1);
}
BENCHMARK(BM_EmbedToFirstInternalPage)
    ->Iterations(kColdStarts)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One batch of page-timed calls per iteration in an already loaded page.
void RunCallBatch(benchmark::State& state, std::string_view kind, std::vector<double>& out) {
  Session session;
  if (const auto error = session.Open()) {
    state.SkipWithError(error->c_str());
    return;
  }
  for (auto _ : state) {
    auto batch = session.RunCalls(kind, kWarmUpCalls, kMeasuredCalls);
    if (!batch.error.empty() || batch.times_ms.size() != kMeasuredCalls) {
      state.SkipWithError(batch.error.empty() ? "short report" : batch.error.c_str());
      return;
    }
    double total = 0;
    for (double t : batch.times_ms) total += t;
    state.SetIterationTime(total / 1e3);
    out.insert(out.end(), batch.times_ms.begin(), batch.times_ms.end());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(out.size()));
  state.counters["p50_ms"] = Percentile(out, 0.5);
  state.counters["p99_ms"] = Percentile(out, 0.99);
}

void BM_BareMessageRoundTrip(benchmark::State& state) {
  RunCallBatch(state, "bare", g_figures.bare_ms);
}
BENCHMARK(BM_BareMessageRoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BridgeCallRoundTrip(benchmark::State& state) {
  RunCallBatch(state, "bridge", g_figures.bridge_ms);
}
BENCHMARK(BM_BridgeCallRoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The ratio of the two paths, from alternating rounds in one page, so that
// load from elsewhere on the machine falls on both alike.
void BM_BridgeAgainstBare(benchmark::State& state) {
  constexpr int kRounds = 10;
  constexpr int kPerRound = kMeasuredCalls / kRounds;
  Session session;
  if (const auto error = session.Open()) {
    state.SkipWithError(error->c_str());
    return;
  }
  std::vector<double> shaped_host_us;
  for (auto _ : state) {
    double total = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (const auto& [kind, out, host] :
           {std::tuple{"bare", &g_figures.paired_bare_ms, &g_figures.paired_bare_host_us},
            std::tuple{"bridge", &g_figures.paired_bridge_ms, &g_figures.paired_bridge_host_us},
            std::tuple{"shaped", &g_figures.paired_shaped_ms, &shaped_host_us}}) {
        auto batch = session.RunCalls(kind, round == 0 ? kWarmUpCalls : 0, kPerRound);
        if (!batch.error.empty() || batch.times_ms.size() != kPerRound) {
          state.SkipWithError(batch.error.empty() ? "short report" : batch.error.c_str());
          return;
        }
        for (double t : batch.times_ms) total += t;
        out->insert(out->end(), batch.times_ms.begin(), batch.times_ms.end());
        host->insert(host->end(), batch.host_us.begin(), batch.host_us.end());
      }
    }
    state.SetIterationTime(total / 1e3);
  }
  state.counters["bare_p50_ms"] = Percentile(g_figures.paired_bare_ms, 0.5);
  state.counters["bridge_p50_ms"] = Percentile(g_figures.paired_bridge_ms, 0.5);
}
BENCHMARK(BM_BridgeAgainstBare)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Prints the figures; false when a target was missed or not measured.
bool Summarise(const Figures& f) {
  bool ok = true;
  const double first_p50 = Percentile(f.first_page_ms, 0.5);
  const double first_max = Percentile(f.first_page_ms, 1);
  if (first_p50 >= 0) {
    std::printf(
        "Embed to first internal page over %zu cold starts: median %.0f ms, max %.0f ms "
        "(Embed itself, browser start included: median %.0f ms)\n",
        f.first_page_ms.size(), first_p50, first_max, Percentile(f.embed_ms, 0.5));
  }
  if (const double bare = Percentile(f.bare_page_ms, 0.5); bare > 0) {
    std::printf(
        "bare browser driven by hand to its first loaded page: median %.0f ms, first "
        "DevTools answer median %.0f ms (first internal page/bare page ratio %.2f)\n",
        bare, Percentile(f.bare_answer_ms, 0.5), first_p50 >= 0 ? first_p50 / bare : 0.0);
  }
  std::printf("target first page < %.0f ms (every start): %s\n", kFirstPageTargetMs,
              first_max < 0 ? "not measured" : (first_max < kFirstPageTargetMs ? "met" : "MISSED"));
  ok = ok && first_max >= 0 && first_max < kFirstPageTargetMs;

  const double bridge_p50 = Percentile(f.bridge_ms, 0.5);
  const double bare_p50 = Percentile(f.bare_ms, 0.5);
  if (bridge_p50 >= 0) {
    std::printf("bridge call invoke to resolved promise over %zu calls: p50 %.3f ms, p99 %.3f ms\n",
                f.bridge_ms.size(), bridge_p50, Percentile(f.bridge_ms, 0.99));
  }
  if (bare_p50 > 0) {
    std::printf(
        "bare message round trip over %zu calls: p50 %.3f ms, p99 %.3f ms "
        "(bridge/bare p50 ratio %.2f)\n",
        f.bare_ms.size(), bare_p50, Percentile(f.bare_ms, 0.99),
        bridge_p50 >= 0 ? bridge_p50 / bare_p50 : 0.0);
  }
  std::printf(
      "target bridge p50 < %.0f ms: %s\n", kBridgeP50TargetMs,
      bridge_p50 < 0 ? "not measured" : (bridge_p50 < kBridgeP50TargetMs ? "met" : "MISSED"));
  ok = ok && bridge_p50 >= 0 && bridge_p50 < kBridgeP50TargetMs;

  const double paired_bridge = TrimmedMean(f.paired_bridge_ms);
  const double paired_bare = TrimmedMean(f.paired_bare_ms);
  const double ratio = paired_bridge >= 0 && paired_bare > 0 ? paired_bridge / paired_bare : -1;
  if (ratio >= 0) {
    std::printf(
        "alternating rounds over %zu calls each: bridge p50 %.3f ms, mean of the fastest 90%% "
        "%.3f ms; bare p50 %.3f ms, mean of the fastest 90%% %.3f ms (ratio %.2f)\n",
        f.paired_bridge_ms.size(), Percentile(f.paired_bridge_ms, 0.5), paired_bridge,
        Percentile(f.paired_bare_ms, 0.5), paired_bare, ratio);
  }
  // The host's clock is not coarsened: a finer figure for the same ratio,
  // shown beside the target's.
  const double host_bridge = TrimmedMean(f.paired_bridge_host_us);
  const double host_bare = TrimmedMean(f.paired_bare_host_us);
  if (host_bridge >= 0 && host_bare > 0) {
    std::printf(
        "alternating rounds on the host's clock (one request to the next): bridge p50 %.0f us, "
        "mean of the fastest 90%% %.0f us; bare p50 %.0f us, mean of the fastest 90%% %.0f us "
        "(ratio %.2f)\n",
        Percentile(f.paired_bridge_host_us, 0.5), host_bridge,
        Percentile(f.paired_bare_host_us, 0.5), host_bare, host_bridge / host_bare);
  }
  // Where the gap lies: the same bare path with a reply script of the
  // bridge's shape, against the bare path and against the bridge.
  if (const double shaped = TrimmedMean(f.paired_shaped_ms); shaped > 0 && paired_bare > 0) {
    std::printf(
        "alternating rounds, bare path with a reply of the bridge's shape: p50 %.3f ms, mean of "
        "the fastest 90%% %.3f ms (shaped/bare ratio %.2f, bridge/shaped ratio %.2f)\n",
        Percentile(f.paired_shaped_ms, 0.5), shaped, shaped / paired_bare,
        paired_bridge >= 0 ? paired_bridge / shaped : 0.0);
  }
  std::printf("target bridge/bare ratio (fastest 90%% means) <= %.1f: %s\n", kBridgeOverBareTarget,
              ratio < 0 ? "not measured" : (ratio <= kBridgeOverBareTarget ? "met" : "MISSED"));
  ok = ok && ratio >= 0 && ratio <= kBridgeOverBareTarget;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Sandbox sandbox;
  if (!sandbox.ok()) {
    std::fprintf(stderr, "cannot create a temporary folder\n");
    return 1;
  }
  g_sandbox = &sandbox;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return Summarise(g_figures) ? 0 : 1;
}
