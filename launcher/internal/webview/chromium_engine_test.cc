// Real headless Chromium over the DevTools pipe, against pages served from
// memory and from a loopback HTTP server.

#include "launcher/internal/webview/chromium_engine.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "launcher/internal/bridge/bridge.h"
#include "launcher/internal/webview/error_status.h"
#include "launcher/internal/webview/page_scripts.h"
#include "launcher/internal/webview/test_support.h"
#include "launcher/internal/webview/view.h"
#include "launcher/internal/win/desktop_model.h"
#include "launcher/internal/win/test_support.h"

namespace kestru::webview {
namespace {

using ::testing::ElementsAre;

constexpr const char* kOrigin = "https://app.quandrel.invalid";
constexpr auto kWait = std::chrono::seconds(90);

struct Navigation {
  std::string url;
  bool success;
  int status;
  int http;
};

// A loopback port that refuses connections: bound, then closed.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class ChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The browser's home and XDG folders live in the test's own folder.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
      const std::string dir = runtime.dir() + "/" + name;
      std::filesystem::create_directories(dir);
      ::setenv(name, dir.c_str(), 1);
    }
    window = std::move(*win::NewWindow(win::testing::Config("chromium-test", 800, 600), {},
                                       std::make_shared<win::DesktopModel>()));
    options.DataPath = runtime.dir() + "/webview";
    options.InternalOrigin = kOrigin;
    options.BrowserArgs = testing::IsolationArgs();
    handlers.OnMessage = [this](const std::string& source, const std::string& message) {
      messages.emplace_back(source, message);
    };
    handlers.OnNavigationCompleted = [this](const std::string& url, bool ok, int status, int http) {
      navigations.push_back({url, ok, status, http});
    };
    handlers.OnProcessFailed = [this](int kind) { failures.push_back(kind); };
    handlers.OnFatal = [this](const std::string& e) { fatal.push_back(e); };
    handlers.OnNewWindow = [this](const std::string& url) { newWindows.push_back(url); };
  }

  void TearDown() override {
    view.reset();
    window.reset();
  }

  View& Start() {
    auto engine = NewChromiumEngine();
    engineRef = engine.get();
    view = std::make_unique<View>(logging::Logger(sink, logging::Level::kDebug), options, handlers,
                                  std::move(engine), [this](int code) { exits.push_back(code); });
    view->Embed(*window);
    return *view;
  }

  bool Wait(const std::function<bool()>& done) { return window->PumpUntil(done, kWait); }

  Navigation NavigateAndWait(const std::string& url) {
    const std::size_t before = navigations.size();
    view->Navigate(url);
    EXPECT_TRUE(Wait([&] { return navigations.size() > before; })) << url;
    return navigations.size() > before ? navigations.back() : Navigation{};
  }

  win::testing::RuntimeDirFixture runtime;
  std::unique_ptr<win::Window> window;
  std::shared_ptr<logging::MemorySink> sink = std::make_shared<logging::MemorySink>();
  ViewSetup options;
  Handlers handlers;
  std::unique_ptr<View> view;
  Engine* engineRef = nullptr;
  std::vector<std::pair<std::string, std::string>> messages;
  std::vector<Navigation> navigations;
  std::vector<int> failures;
  std::vector<std::string> fatal;
  std::vector<int> exits;
  std::vector<std::string> newWindows;
};

TEST_F(ChromiumTest, ServesInternalPagesRunsInitScriptsFirstAndDeliversMessages) {
  std::vector<std::string> served;
  handlers.OnResource = [&](const std::string& url) -> std::optional<Resource> {
    if (!url.ends_with("/favicon.ico")) served.push_back(url);
    if (!url.ends_with("/page.html")) return std::nullopt;
    return Resource{
        "<!doctype html><script>chrome.webview.postMessage("
        "'page:' + (window.initRan ? 'after-init' : 'no-init'));</script>",
        "text/html; charset=utf-8", 0};
  };
  Start();
  ASSERT_TRUE(view->Ready());
  ASSERT_TRUE(fatal.empty()) << fatal[0];
  view->AddInitScript("window.initRan = true;");

  const std::string page = std::string(kOrigin) + "/page.html";
  const Navigation loaded = NavigateAndWait(page);
  EXPECT_TRUE(loaded.success);
  EXPECT_EQ(loaded.http, 200);
  EXPECT_EQ(loaded.url, page);
  ASSERT_TRUE(Wait([&] { return !messages.empty(); }));
  // The sender is the document's origin.
  EXPECT_EQ(messages[0], std::pair(std::string(kOrigin), std::string("page:after-init")));

  view->Eval("chrome.webview.postMessage({a: [1, 'x']})");
  ASSERT_TRUE(Wait([&] { return messages.size() == 2; }));
  EXPECT_EQ(messages[1].second, R"({"a":[1,"x"]})");

  // The page as the browser shows it: a PNG of the whole document, also
  // below the window. A minimised window draws no frames, so the window is
  // shown first, as the launcher does.
  window->Show();
  view->Eval("document.body.style.height = '2000px'");
  std::optional<std::expected<std::string, std::string>> shot;
  view->CaptureScreenshot([&](std::expected<std::string, std::string> png) { shot = png; });
  ASSERT_TRUE(Wait([&] { return shot.has_value(); }));
  ASSERT_TRUE(shot->has_value()) << shot->error();
  const std::string& png = **shot;
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const auto be32 = [&](std::size_t at) {
    return static_cast<unsigned char>(png[at]) << 24 |
           static_cast<unsigned char>(png[at + 1]) << 16 |
           static_cast<unsigned char>(png[at + 2]) << 8 | static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_GT(be32(16), 0);     // IHDR width
  EXPECT_GE(be32(20), 2000);  // IHDR height

  // Unknown internal addresses get our 404; a request that reached the
  // network would fail name resolution instead.
  const Navigation missing = NavigateAndWait(std::string(kOrigin) + "/missing.html");
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.http, 404);
  EXPECT_EQ(missing.url, std::string(kOrigin) + "/missing.html");
  EXPECT_EQ(view->Source(), std::string(kOrigin) + "/missing.html");
  EXPECT_THAT(served, ElementsAre(page, std::string(kOrigin) + "/missing.html"));

  // Nothing is evaluated once shutting down.
  view->ShuttingDown();
  view->Eval("chrome.webview.postMessage('late')");
  view->Eval("chrome.webview.postMessage('later')");
  window->PumpUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(messages.size(), 2u);
}

// Without a user's click or key nothing may open a window, as the
// browser's own popup blocking would have it: not a script at load or
// later, not a synthetic click on a link or a form sent by script.
TEST_F(ChromiumTest, NoNewWindowIsAskedForWithoutAUsersActivation) {
  handlers.OnResource = [](const std::string& url) -> std::optional<Resource> {
    if (!url.ends_with("/popups.html")) return std::nullopt;
    return Resource{
        "<!doctype html><a id=link target=_blank href='http://127.0.0.1:9/link'>link</a>"
        "<form id=form target=_blank action='http://127.0.0.1:9/form'></form><script>"
        "window.open('http://127.0.0.1:9/at-load');"
        "setTimeout(() => { window.open('http://127.0.0.1:9/later');"
        " chrome.webview.postMessage('page:done'); }, 0);</script>",
        "text/html; charset=utf-8", 0};
  };
  Start();
  ASSERT_TRUE(view->Ready());
  NavigateAndWait(std::string(kOrigin) + "/popups.html");
  const auto posted = [&](const std::string& text) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const auto& m) { return m.second == text; });
  };
  ASSERT_TRUE(Wait([&] { return posted("page:done"); }));
  view->Eval(
      "for (let i = 0; i < 5; i++) window.open('http://127.0.0.1:9/again-' + i);"
      "document.getElementById('link').click();"
      "document.getElementById('form').requestSubmit();"
      "chrome.webview.postMessage('eval:done')");
  // The page's asks travel the same way as its messages, and before them.
  ASSERT_TRUE(Wait([&] { return posted("eval:done"); }));
  EXPECT_THAT(newWindows, ::testing::IsEmpty());
  EXPECT_EQ(view->Source(), std::string(kOrigin) + "/popups.html");
}

// A page's message is limited in the page itself: one at the limit
// arrives whole, a longer one throws at its poster, and the connection to
// the browser lives on.
TEST_F(ChromiumTest, MessagesUpToTheLimitArriveAndLongerOnesThrowInThePage) {
  handlers.OnResource = [](const std::string& url) -> std::optional<Resource> {
    if (!url.ends_with("/page.html")) return std::nullopt;
    return Resource{"<!doctype html><p>page</p>", "text/html; charset=utf-8", 0};
  };
  Start();
  ASSERT_TRUE(view->Ready());
  NavigateAndWait(std::string(kOrigin) + "/page.html");
  // A string's JSON text is two quotes longer than the string.
  const std::string longest = std::to_string(kMaxWebMessageChars - 2);
  view->Eval("for (const n of [" + longest + ", " + longest +
             " + 1]) {"
             "  try { chrome.webview.postMessage('x'.repeat(n)); }"
             "  catch (e) { chrome.webview.postMessage('threw:' + e.name); } }");
  ASSERT_TRUE(Wait([&] { return messages.size() >= 2; }));
  // Compared without printing a megabyte on failure.
  EXPECT_EQ(messages[0].second.size(), kMaxWebMessageChars - 2);
  EXPECT_TRUE(messages[0].second == std::string(kMaxWebMessageChars - 2, 'x'));
  EXPECT_EQ(messages[1].second, "threw:RangeError");
  EXPECT_TRUE(failures.empty());
}

TEST_F(ChromiumTest, ReportsHttpStatusesAndNetworkErrors) {
  httplib::Server server;
  server.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>ok</p>", "text/html");
  });
  server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<p>gone</p>", "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const int closedPort = ClosedPort();

  Start();
  ASSERT_TRUE(view->Ready());
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string url;
    bool success;
    int status;
    int http;
  };
  const Case cases[] = {
      {base + "/ok", true, kStatusUnknown, 200},
      {base + "/missing", false, kStatusUnknown, 404},
      {"http://front.quandrel.example/", false, kStatusHostNameNotResolved, 0},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/", false, kStatusCannotConnect, 0},
  };
  for (const auto& c : cases) {
    const Navigation got = NavigateAndWait(c.url);
    EXPECT_EQ(got.url, c.url);
    EXPECT_EQ(got.success, c.success) << c.url;
    EXPECT_EQ(got.status, c.status) << c.url;
    EXPECT_EQ(got.http, c.http) << c.url;
  }
  server.stop();
  serving.join();
}

// A page of another origin cannot borrow an allowed address: it starts a
// navigation to one, stops it (so the frame's last address is the allowed
// one while the foreign document stays) and calls the bridge every way it
// can. The real bridge serves both origins; the allowed page's own call
// shows that calls do get through where they should.
TEST_F(ChromiumTest, AForeignPageThatStopsANavigationToAnAllowedAddressGetsNoCallThrough) {
  httplib::Server server;
  std::mutex mu;
  std::condition_variable released;
  bool slowRequested = false, release = false;
  // Never answered while the test runs: the navigation stays pending until
  // the page stops it.
  server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    slowRequested = true;
    released.wait(lock, [&] { return release; });
    res.set_content("late", "text/plain");
  });
  server.Get("/started", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(slowRequested ? "yes" : "no", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  const std::string allowed = "http://127.0.0.1:" + std::to_string(port);
  const std::string foreign = "http://localhost:" + std::to_string(port);
  const std::string request =
      R"({id: n++, service: "controller", method: m, args: [")" + foreign + R"(/steal"]})";
  server.Get("/foreign.html", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<!doctype html><script>\n"
        "location.href = '" +
            allowed +
            "/slow';\n"
            "(async () => {\n"
            "  while (await (await fetch('/started')).text() !== 'yes') {}\n"
            "  window.stop();\n"
            "  let n = 1;\n"
            "  for (const m of ['launchGame', 'uploadLogFile', 'setSettings']) {\n"
            "    chrome.webview.postMessage(" +
            request +
            ");\n"
            "    __quandrelWebviewPost(JSON.stringify(" +
            request +
            "));\n"
            "    if (window.quandrel) window.quandrel.controller[m]();\n"
            "  }\n"
            "  chrome.webview.postMessage('foreign:done');\n"
            "})();\n"
            "</script>",
        "text/html");
  });
  server.Get("/front.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<!doctype html><script>quandrel.controller.launchGame()"
        ".then(() => chrome.webview.postMessage('front:done'));</script>",
        "text/html");
  });
  std::atomic<int> calls{0};
  auto logs = std::make_shared<logging::MemorySink>();
  std::unique_ptr<bridge::Bridge> bridge;
  std::thread serving([&] { server.listen_after_bind(); });
  // Also on an early return: the view and the bridge go before what their
  // callbacks reach, and the held request is let go before the server stops.
  const struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    view.reset();
    bridge.reset();
    {
      std::lock_guard lock(mu);
      release = true;
    }
    released.notify_all();
    server.stop();
    serving.join();
  }};
  handlers.OnMessage = [&](const std::string& source, const std::string& message) {
    messages.emplace_back(source, message);
    bridge->HandleMessage(source, message);
  };
  Start();
  ASSERT_TRUE(view->Ready());
  bridge = std::make_unique<bridge::Bridge>(
      logging::Logger(logs, logging::Level::kDebug), std::vector<std::string>{allowed},
      std::make_shared<bridge::DispatchSink>(
          [this](std::function<void()> fn) { window->Dispatch(std::move(fn)); },
          [this] { return view->Source(); }, [this](const std::string& s) { view->Eval(s); }));
  bridge::Service controller{"controller", "", {}};
  for (const char* method : {"launchGame", "uploadLogFile", "setSettings"}) {
    controller.methods[method] = bridge::Action([&](const bridge::Args&) { ++calls; });
  }
  bridge->Register(std::move(controller));
  view->AddInitScript(bridge->Script({}, false));

  const auto posted = [&](const std::string& text) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const auto& m) { return m.second == text; });
  };
  view->Navigate(foreign + "/foreign.html");
  ASSERT_TRUE(Wait([&] { return posted("foreign:done"); }));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(slowRequested) << "the page never started the navigation it stops";
  }
  bridge->Wait();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(logs->Find("bridge: rejected message from origin").size(), 6u);
  for (const auto& [source, message] : messages) EXPECT_EQ(source, foreign) << message;

  NavigateAndWait(allowed + "/front.html");
  ASSERT_TRUE(Wait([&] { return posted("front:done"); }));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ChromiumTest, ReportsRendererCrashHangAndBrowserExit) {
  options.UnresponsiveAfter = std::chrono::milliseconds(3000);
  Start();
  ASSERT_TRUE(view->Ready());

  view->Navigate("chrome://crash");
  ASSERT_TRUE(Wait([&] { return !failures.empty(); }));
  EXPECT_EQ(failures[0], kRenderProcessExited);

  NavigateAndWait("about:blank");
  view->Eval("for (;;) {}");
  ASSERT_TRUE(Wait([&] { return failures.size() >= 2; }));
  EXPECT_EQ(failures[1], kRenderProcessUnresponsive);

  const int pid = BrowserProcessId(*engineRef);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(Wait([&] { return failures.size() >= 3; }));
  EXPECT_EQ(failures.back(), kBrowserProcessExited);
  EXPECT_TRUE(fatal.empty());
}

TEST_F(ChromiumTest, MissingBrowserFolderIsFatalBeforeReady) {
  options.BrowserPath = runtime.dir() + "/no-such-folder";
  Start();
  EXPECT_FALSE(view->Ready());
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(FatalAlertText(view->Ready(), fatal[0]),
            "Microsoft Edge WebView2 Runtime could not be started.\n\nbrowser folder does not "
            "exist: " +
                options.BrowserPath);
  EXPECT_THAT(exits, ElementsAre(1));
}

}  // namespace
}  // namespace kestru::webview
