#include "launcher/internal/webview/view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "launcher/internal/testsupport/testsupport.h"
#include "launcher/internal/webview/error_status.h"
#include "launcher/internal/webview/fake_engine.h"
#include "launcher/internal/win/desktop_model.h"
#include "launcher/internal/win/test_support.h"

namespace kestru::webview {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kOrigin = "https://app.quandrel.invalid";

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::move(*win::NewWindow(win::testing::Config("view-test", 400, 300), {},
                                       std::make_shared<win::DesktopModel>()));
    options.DataPath = "/data/webview";
    options.InternalOrigin = kOrigin;
    options.BackgroundR = 1;
    options.BackgroundG = 2;
    options.BackgroundB = 3;
  }

  View& Embed() {
    auto engine = std::make_unique<FakeEngine>(log, script);
    fake = engine.get();
    view =
        std::make_unique<View>(logging::Logger(sink, logging::Level::kDebug), options, handlers,
                               std::move(engine), [this](int code) { exitCodes.push_back(code); });
    view->Embed(*window);
    return *view;
  }
  EngineEvents& Browser() { return *log->events; }
  // Embeds with two settings' arguments; the arguments the browser gets, one
  // a line, and how often the sandbox was said to be off.
  std::string EmbedAndDescribeArgs() {
    options.BrowserArgs = {"--lang=de", "--disable-gpu"};
    Embed();
    std::string out;
    for (const auto& arg : log->config->Args) out += arg + "\n";
    return out + "warned " +
           std::to_string(sink->Find("browser sandbox disabled: the launcher runs as root").size());
  }

  win::testing::RuntimeDirFixture runtime;
  std::unique_ptr<win::Window> window;
  std::shared_ptr<logging::MemorySink> sink = std::make_shared<logging::MemorySink>();
  std::shared_ptr<FakeEngine::Log> log = std::make_shared<FakeEngine::Log>();
  std::shared_ptr<FakeEngine::Script> script = std::make_shared<FakeEngine::Script>();
  ViewSetup options;
  Handlers handlers;
  std::unique_ptr<View> view;
  FakeEngine* fake = nullptr;  // owned by the view
  std::vector<int> exitCodes;
};

TEST_F(ViewTest, EmbedAppliesTheSettingsInOrder) {
  options.UserAgent = "UA/1";
  options.ZoomFactor = 1.25;
  options.BrowserArgs = {"--lang=de", "--disable-gpu"};
  Embed();
  EXPECT_TRUE(view->Ready());
  EXPECT_THAT(log->calls,
              ElementsAre("create", "background 1 2 3", std::string("intercept ") + kOrigin,
                          "useragent UA/1", "zoom 1.25"));
  ASSERT_TRUE(log->config);
  EXPECT_EQ(log->config->DataPath, "/data/webview");
  ASSERT_EQ(sink->Find("webview2 ready").size(), 1u);
  EXPECT_EQ(*logging::AttrValue(sink->Find("webview2 ready")[0], "dataPath"), "/data/webview");
  // Fitted to the hidden window.
  ASSERT_FALSE(log->placements.empty());
  EXPECT_EQ(log->placements.back().Bounds, window->Bounds());
  EXPECT_FALSE(log->placements.back().Visible);
}

// The browser's sandbox cannot run in a root process: it is turned off
// there, and said; everywhere else the browser keeps it.
TEST_F(ViewTest, RootStartsTheBrowserWithoutItsSandbox) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EQ(EmbedAndDescribeArgs(),
            "--no-first-run\n--no-default-browser-check\n--lang=de\n--disable-gpu\n"
            "--no-sandbox\nwarned 1");
}

TEST_F(ViewTest, AnOrdinaryUserStartsTheBrowserWithItsSandbox) {
  const auto got = ::geteuid() == 0
                       ? testsupport::RunAs({}, [&] { return EmbedAndDescribeArgs(); })
                       : std::expected<std::string, std::string>(EmbedAndDescribeArgs());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "--no-first-run\n--no-default-browser-check\n--lang=de\n--disable-gpu\nwarned 0");
}

TEST(EngineArgs, OnlyTheSettingsAndTheSandboxWhereItCannotRun) {
  constexpr const char* kNoFirstRun = "--no-first-run";
  constexpr const char* kNoDefaultCheck = "--no-default-browser-check";
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    bool root;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing asked", {}, false, {kNoFirstRun, kNoDefaultCheck}},
      {"settings kept in order",
       {"--lang=de", "--disable-gpu"},
       false,
       {kNoFirstRun, kNoDefaultCheck, "--lang=de", "--disable-gpu"}},
      {"root cannot sandbox", {}, true, {kNoFirstRun, kNoDefaultCheck, "--no-sandbox"}},
      {"root after the settings",
       {"--lang=de"},
       true,
       {kNoFirstRun, kNoDefaultCheck, "--lang=de", "--no-sandbox"}},
  };
  for (const auto& c : cases) {
    ViewSetup options;
    options.BrowserArgs = c.settings;
    EXPECT_EQ(EngineArgs(options, c.root), c.want) << c.name;
  }
}

TEST_F(ViewTest, ProductionPassesNoIsolationFlags) {
  Embed();
  ASSERT_TRUE(log->config);
  for (const auto& arg : log->config->Args) {
    for (const char* isolation : {"--host-resolver-rules", "--disable-gpu", "--headless",
                                  "--disable-background-networking", "--disable-quic"}) {
      EXPECT_FALSE(arg.starts_with(isolation)) << arg;
    }
  }
  // The sandbox is off only for a root process, and then said once.
  const bool root = ::geteuid() == 0;
  EXPECT_EQ(std::count(log->config->Args.begin(), log->config->Args.end(), "--no-sandbox"),
            root ? 1 : 0);
  const auto warned = sink->Find("browser sandbox disabled: the launcher runs as root");
  ASSERT_EQ(warned.size(), root ? 1u : 0u);
  if (root) {
    EXPECT_EQ(warned[0].level, logging::Level::kWarn);
  }
}

TEST_F(ViewTest, ZoomOnlyWhenPositiveAndNotOne) {
  for (double zoom : {1.0, 0.0, -2.0}) {
    log->calls.clear();
    options.ZoomFactor = zoom;
    Embed();
    for (const auto& call : log->calls) EXPECT_FALSE(call.starts_with("zoom")) << zoom;
    view.reset();
  }
}

TEST_F(ViewTest, UserAgentFailureIsOnlyAWarning) {
  options.UserAgent = "UA";
  script->userAgentError = "refused";
  Embed();
  EXPECT_TRUE(view->Ready());
  const auto warned = sink->Find("user agent not applied");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*logging::AttrValue(warned[0], "err"), "refused");
}

// Every engine call that can fail after creation: the view stays usable and
// says what went wrong, as a warning or a diagnostic line of the browser.
TEST_F(ViewTest, FailedEngineCallsAreReportedAndTheViewKeepsGoing) {
  struct Case {
    const char* name;
    std::optional<std::string> FakeEngine::Script::*failure;
    std::function<void(View&)> act;
    const char* warning;     // logged with `err`, or nullptr
    const char* diagnostic;  // the line's start, or nullptr
  };
  const Case cases[] = {
      {"background", &FakeEngine::Script::backgroundError, nullptr, nullptr,
       "background colour not applied: "},
      {"internal pages filter", &FakeEngine::Script::interceptError, nullptr, nullptr,
       "internal pages filter not registered: "},
      {"user agent", &FakeEngine::Script::userAgentError, nullptr, "user agent not applied",
       nullptr},
      {"init script", &FakeEngine::Script::initScriptError,
       [](View& v) { v.AddInitScript("window.x = 1"); }, nullptr, "init script not registered: "},
      {"developer tools", &FakeEngine::Script::devToolsError, [](View& v) { v.OpenDevTools(); },
       "developer tools not opened", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<logging::MemorySink>();
    script = std::make_shared<FakeEngine::Script>();
    std::vector<std::string> lines;
    handlers.OnDiagnostic = [&](const std::string& l) { lines.push_back(l); };
    options.UserAgent = "UA";
    (*script).*c.failure = "refused by the browser";
    Embed();
    if (c.act) c.act(*view);
    EXPECT_TRUE(view->Ready());
    EXPECT_THAT(exitCodes, IsEmpty());
    if (c.warning) {
      const auto warned = sink->Find(c.warning);
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].level, logging::Level::kWarn);
      EXPECT_EQ(*logging::AttrValue(warned[0], "err"), "refused by the browser");
      EXPECT_THAT(lines, IsEmpty());
    } else {
      EXPECT_THAT(lines, ElementsAre(std::string(c.diagnostic) + "refused by the browser"));
    }
    // Later operations still reach the browser.
    view->Navigate("https://front.example/");
    EXPECT_THAT(log->calls, Contains("navigate https://front.example/"));
    view.reset();
  }
}

TEST_F(ViewTest, BrowserThatCannotStartIsFatal) {
  std::vector<std::string> fatal;
  handlers.OnFatal = [&](const std::string& e) { fatal.push_back(e); };
  script->createError = "browser folder does not exist: /nope";
  Embed();
  EXPECT_FALSE(view->Ready());
  EXPECT_THAT(fatal, ElementsAre("browser folder does not exist: /nope"));
  EXPECT_THAT(exitCodes, ElementsAre(1));
  EXPECT_EQ(sink->Find("webview2 fatal error").size(), 1u);
  EXPECT_EQ(sink->Find("webview2 controller was not created").size(), 1u);
  // Later operations on the missing browser do nothing.
  view->Navigate("https://x");
  view->Eval("1");
  std::optional<std::expected<std::string, std::string>> shot;
  view->CaptureScreenshot([&](std::expected<std::string, std::string> png) { shot = png; });
  ASSERT_TRUE(shot.has_value());
  EXPECT_EQ(*shot, std::unexpected(std::string("the web view was not created")));
  EXPECT_THAT(log->calls, ElementsAre("create"));
  EXPECT_THAT(log->evaluated, IsEmpty());
  EXPECT_EQ(FatalAlertText(false, "boom"),
            "Microsoft Edge WebView2 Runtime could not be started.\n\nboom");
  EXPECT_EQ(FatalAlertText(true, "boom"),
            "Microsoft Edge WebView2 Runtime stopped unexpectedly.\n\nboom");
}

TEST_F(ViewTest, WindowChangesReachTheBrowserWindow) {
  Embed();
  window->Show();
  EXPECT_TRUE(log->placements.back().Visible);
  window->SetBounds(10, 20, 800, 600);
  EXPECT_EQ(log->placements.back().Bounds, (win::Rect{10, 20, 810, 620}));
  window->Hide();
  EXPECT_FALSE(log->placements.back().Visible);
}

TEST_F(ViewTest, UsersMinimiseMaximiseAndRestoreBecomeTheWindowsOwn) {
  Embed();
  window->Show();
  const auto placed = log->placements.size();
  const win::Rect screen{0, 0, 1600, 1000}, normal{10, 20, 810, 620};
  Browser().WindowChanged({screen, WindowState::kMaximized});
  EXPECT_EQ(window->State(), win::ShowState::kMaximized);
  EXPECT_EQ(window->Bounds(), screen);
  Browser().WindowChanged({screen, WindowState::kMinimized});
  EXPECT_EQ(window->State(), win::ShowState::kMinimized);
  EXPECT_TRUE(window->Visible()) << "a minimised window is still visible";
  Browser().WindowChanged({normal, WindowState::kNormal});
  EXPECT_EQ(window->State(), win::ShowState::kNormal);
  EXPECT_EQ(window->Bounds(), normal);
  // The browser shows each of these already: nothing is placed back.
  EXPECT_EQ(log->placements.size(), placed);

  // Brought to the front, a window minimised from maximised comes back
  // maximised; the application's own bounds show it normally again.
  Browser().WindowChanged({screen, WindowState::kMaximized});
  Browser().WindowChanged({screen, WindowState::kMinimized});
  window->BringToFront();
  ASSERT_GT(log->placements.size(), placed);
  EXPECT_TRUE(log->placements.back().Visible);
  EXPECT_EQ(log->placements.back().State, win::ShowState::kMaximized);
  window->SetBounds(10, 20, 800, 600);
  EXPECT_EQ(log->placements.back().State, win::ShowState::kNormal);
  EXPECT_EQ(log->placements.back().Bounds, normal);
}

TEST_F(ViewTest, EvalIsDroppedOnceShuttingDownAndFailuresAreDiagnostics) {
  std::vector<std::string> lines;
  handlers.OnDiagnostic = [&](const std::string& l) { lines.push_back(l); };
  script->evaluateError = "Uncaught ReferenceError";
  Embed();
  view->Eval("a()");
  view->Reload();
  view->ShuttingDown();
  view->Eval("b()");
  view->Reload();
  EXPECT_THAT(log->evaluated, ElementsAre("a()", "location.reload()"));
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("Uncaught ReferenceError"));
}

TEST_F(ViewTest, InternalRequestsAreAnsweredFromMemory) {
  std::vector<std::string> asked;
  handlers.OnResource = [&](const std::string& url) -> std::optional<Resource> {
    asked.push_back(url);
    if (url.ends_with("/splash.html")) return Resource{"<html>", "text/html; charset=utf-8", 0};
    if (url.ends_with("/teapot")) return Resource{"tea", "text/plain", 418};
    return std::nullopt;
  };
  Embed();
  Browser().ResourceRequested({"1", std::string(kOrigin) + "/splash.html"});
  Browser().ResourceRequested({"2", "HTTPS://APP.QUANDREL.INVALID/missing.css"});
  Browser().ResourceRequested({"3", std::string(kOrigin) + "/teapot"});
  Browser().ResourceRequested({"4", "https://front.example/index.html"});
  Browser().ResourceRequested({"5", std::string(kOrigin) + ".evil.example/x"});

  ASSERT_EQ(log->responses.size(), 3u);
  const auto& ok = log->responses[0].second;
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(ok.Reason, "OK");
  EXPECT_EQ(ok.Body, "<html>");
  EXPECT_EQ(ok.Headers,
            "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
            "Access-Control-Allow-Origin: *");
  const auto& missing = log->responses[1].second;
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Reason, "Not Found");
  EXPECT_EQ(missing.Body, "not found");
  EXPECT_THAT(missing.Headers, ::testing::StartsWith("Content-Type: text/plain\r\n"));
  EXPECT_EQ(log->responses[2].second.Status, 418);
  EXPECT_EQ(log->responses[2].second.Reason, "Not Found");
  // Other origins are left to the browser and never reach the renderer.
  EXPECT_THAT(log->continued, ElementsAre("4", "5"));
  EXPECT_EQ(asked.size(), 3u);
}

TEST_F(ViewTest, FailedAnswerIsLoggedWithItsAddress) {
  script->respondError = "Invalid InterceptionId.";
  Embed();
  Browser().ResourceRequested({"9", std::string(kOrigin) + "/x"});
  const auto warned = sink->Find("internal resource put failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*logging::AttrValue(warned[0], "url"), std::string(kOrigin) + "/x");
  EXPECT_EQ(*logging::AttrValue(warned[0], "err"), "Invalid InterceptionId.");
}

TEST_F(ViewTest, BrowserEventsReachTheHandlers) {
  std::vector<std::string> seen;
  handlers.OnMessage = [&](const std::string& source, const std::string& message) {
    seen.push_back("message " + source + " " + message);
  };
  handlers.OnNavigationCompleted = [&](const std::string& url, bool success, int status, int http) {
    seen.push_back("nav " + url + " " + std::to_string(success) + " " + std::to_string(status) +
                   " " + std::to_string(http));
  };
  handlers.OnProcessFailed = [&](int kind) { seen.push_back("failed " + std::to_string(kind)); };
  Embed();
  view->Navigate("https://front.example/");
  // The completed navigation reports the engine's current source address.
  fake->SetSource("https://front.example/");
  Browser().WebMessage("https://front.example/app", "{\"id\":1}");
  Browser().NavigationCompleted({false, kStatusHostNameNotResolved, 0});
  Browser().ProcessFailed(kRenderProcessUnresponsive);
  EXPECT_THAT(log->calls, Contains("navigate https://front.example/"));
  EXPECT_THAT(seen, ElementsAre("message https://front.example/app {\"id\":1}",
                                "nav https://front.example/ 0 13 0", "failed 2"));
}

TEST(WebErrorStatus, MapsNetworkErrorTexts) {
  struct Case {
    const char* text;
    int status;
  };
  const Case cases[] = {
      {"net::ERR_NAME_NOT_RESOLVED", kStatusHostNameNotResolved},
      {"net::ERR_CONNECTION_REFUSED", kStatusCannotConnect},
      {"net::ERR_ABORTED", kStatusOperationCanceled},
      {"net::ERR_CONNECTION_ABORTED", kStatusConnectionAborted},
      {"net::ERR_TIMED_OUT", kStatusTimeout},
      {"net::ERR_INTERNET_DISCONNECTED", kStatusDisconnected},
      {"net::ERR_ADDRESS_UNREACHABLE", kStatusServerUnreachable},
      {"net::ERR_CERT_DATE_INVALID", kStatusCertificateExpired},
      {"ERR_CONNECTION_RESET", kStatusConnectionReset},
      {"net::ERR_HTTP_RESPONSE_CODE_FAILURE", kStatusUnknown},
      {"", kStatusUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(WebErrorStatusFromNetError(c.text), c.status) << c.text;
}

}  // namespace
}  // namespace kestru::webview
