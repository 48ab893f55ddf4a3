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

#include <thread>

#include "launcher/internal/webview/error_status.h"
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
  EXPECT_EQ(messages[0], std::pair(page, std::string("page:after-init")));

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
