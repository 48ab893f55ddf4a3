#include "launcher/internal/webview/view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

  win::testing::RuntimeDirFixture runtime;
  std::unique_ptr<win::Window> window;
  std::shared_ptr<logging::MemorySink> sink = std::make_shared<logging::MemorySink>();
  std::shared_ptr<FakeEngine::Log> log = std::make_shared<FakeEngine::Log>();
  std::shared_ptr<FakeEngine::Script> script = std::make_shared<FakeEngine::Script>();
  Options options;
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
  EXPECT_THAT(log->config->Args, Contains("--lang=de"));
  EXPECT_THAT(
      log->config->Args,
      Contains("--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1"));
  EXPECT_EQ(log->config->Args.back(), "--disable-gpu");
  ASSERT_EQ(sink->Find("webview2 ready").size(), 1u);
  EXPECT_EQ(*logging::AttrValue(sink->Find("webview2 ready")[0], "dataPath"), "/data/webview");
  // Fitted to the hidden window.
  ASSERT_FALSE(log->placements.empty());
  EXPECT_EQ(log->placements.back().Bounds, window->Bounds());
  EXPECT_FALSE(log->placements.back().Visible);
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
