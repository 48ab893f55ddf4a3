// Real Chromium with a display: a private Xvfb of the test's own, real
// keyboard and mouse input through XTEST, and the screen read back. What a
// user of the launcher's window sees and can do.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "launcher/internal/webview/chromium_engine.h"
#include "launcher/internal/webview/test_support.h"
#include "launcher/internal/webview/view.h"
#include "launcher/internal/win/desktop_model.h"
#include "launcher/internal/win/test_support.h"
#include "tests/support/xvfb.h"

namespace kestru::webview {
namespace {

using ::testing::ElementsAre;
namespace xt = ::kestru::testing;

constexpr const char* kOrigin = "https://app.quandrel.invalid";
constexpr const char* kTitle = "Kestru Headed";
constexpr auto kWait = std::chrono::seconds(60);
// A tab strip and a toolbar take far more than this above the page; the
// infobar about the tests' isolation flags takes less.
constexpr int kMostBrowserChrome = 80;
// Where the tests put the window (screen pixels).
constexpr win::Rect kPlace{100, 80, 1000, 680};

// A desktop whose message boxes take their time, as a user does.
class HeadedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = xt::Xvfb::Start(runtime.dir(), 1600, 1000);
    if (!server) GTEST_SKIP() << "no headed run: " << server.error();
    x.emplace(std::move(*server));
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
      const std::string dir = runtime.dir() + "/" + name;
      std::filesystem::create_directories(dir);
      ::setenv(name, dir.c_str(), 1);
    }
    ::setenv("DISPLAY", x->Display().c_str(), 1);
    ::setenv("XAUTHORITY", x->AuthFile().c_str(), 1);
    desktop = std::make_shared<win::DesktopModel>(
        win::DesktopModel::Geometry{{0, 0, 1600, 1000}, 96, true});
    auto config = win::testing::Config("headed-test");
    config.Title = kTitle;
    window = std::move(*win::NewWindow(config, {}, desktop));
    window->SetBounds(kPlace.Left, kPlace.Top, kPlace.Width(), kPlace.Height());
    window->Show();
    options.DataPath = runtime.dir() + "/webview";
    options.InternalOrigin = kOrigin;
    options.Headless = false;
    // The browser's popup blocker stays on: every new window below comes
    // from real input.
    options.BrowserArgs = webview::testing::IsolationArgs(/*headless=*/false);
    handlers.OnMessage = [this](const std::string&, const std::string& message) {
      messages.push_back(message);
    };
    handlers.OnNavigationCompleted = [this](const std::string& url, bool, int, int) {
      navigations.push_back(url);
    };
    handlers.OnProcessFailed = [this](int kind) { failures.push_back(kind); };
    handlers.OnFatal = [this](const std::string& e) { fatal.push_back(e); };
    handlers.OnNewWindow = [this](const std::string& url) { newWindows.push_back(url); };
    handlers.OnResource = [this](const std::string& url) -> std::optional<Resource> {
      const auto page = pages.find(url.substr(std::string(kOrigin).size()));
      if (page == pages.end()) return std::nullopt;
      return Resource{page->second, "text/html; charset=utf-8", 0};
    };
  }

  void TearDown() override {
    view.reset();
    window.reset();
    x.reset();
  }

  void Start() {
    view = std::make_unique<View>(logging::Logger(sink, logging::Level::kDebug), options, handlers,
                                  NewChromiumEngine(), [this](int code) { exits.push_back(code); });
    view->Embed(*window);
    ASSERT_TRUE(view->Ready());
    ASSERT_TRUE(fatal.empty()) << fatal[0];
  }

  bool Wait(const std::function<bool()>& done) { return window->PumpUntil(done, kWait); }

  void Load(const std::string& path) {
    const std::size_t before = navigations.size();
    view->Navigate(std::string(kOrigin) + path);
    ASSERT_TRUE(Wait([&] { return navigations.size() > before; })) << path;
  }

  // The page's answer to `expression`, through the web message channel.
  // The first answer the page posted after message `before`, if any.
  std::optional<std::string> AnswerSince(std::size_t before) const {
    for (std::size_t i = before; i < messages.size(); ++i) {
      if (messages[i].starts_with("answer:")) return messages[i].substr(7);
    }
    return std::nullopt;
  }

  std::string Ask(const std::string& expression) {
    const std::size_t before = messages.size();
    view->Eval("chrome.webview.postMessage('answer:' + String(" + expression + "))");
    if (!Wait([&] { return AnswerSince(before).has_value(); })) return "(no answer)";
    return *AnswerSince(before);
  }

  // Waits until the page has seen a plain "z" typed after whatever came
  // before it, so that the browser has handled all earlier input.
  void Settle() {
    const std::size_t before = messages.size();
    ASSERT_TRUE(xt::PressKeys(*x, {"z"}));
    ASSERT_TRUE(Wait([&] {
      return std::find(messages.begin() + static_cast<std::ptrdiff_t>(before), messages.end(),
                       "key:z") != messages.end();
    }));
  }

  // Clicks an empty spot of the page until the page sees a click: the
  // window takes input from then on.
  void WaitForInput() {
    const auto [sx, sy] = OnScreen(400, 400);
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::size_t before = messages.size();
      ASSERT_TRUE(xt::Click(*x, sx, sy));
      if (window->PumpUntil(
              [&] {
                return std::find(messages.begin() + static_cast<std::ptrdiff_t>(before),
                                 messages.end(), "mouse") != messages.end();
              },
              std::chrono::milliseconds(1000))) {
        return;
      }
    }
    FAIL() << "the page never saw a click";
  }

  std::vector<xt::ScreenWindow> Shown() {
    auto windows = xt::TopLevelWindows(*x);
    return windows ? *windows : std::vector<xt::ScreenWindow>{};
  }

  // The screen position of the page's point (x, y) in CSS pixels.
  std::pair<int, int> OnScreen(int px, int py) {
    const int top = std::stoi(Ask("outerHeight - innerHeight"));
    return {window->Bounds().Left + px, window->Bounds().Top + top + py};
  }

  win::testing::RuntimeDirFixture runtime;
  std::optional<xt::Xvfb> x;
  std::shared_ptr<win::DesktopModel> desktop;
  std::unique_ptr<win::Window> window;
  std::shared_ptr<logging::MemorySink> sink = std::make_shared<logging::MemorySink>();
  ViewSetup options;
  Handlers handlers;
  std::map<std::string, std::string> pages;
  std::unique_ptr<View> view;
  std::vector<std::string> messages;
  std::vector<std::string> navigations;
  std::vector<int> failures;
  std::vector<std::string> fatal;
  std::vector<int> exits;
  std::vector<std::string> newWindows;
};

// Reports every key the page sees, with its modifiers.
constexpr const char* kKeyReporter = R"(<script>
addEventListener("keydown", (e) => {
  const mods = (e.ctrlKey ? "Control+" : "") + (e.shiftKey ? "Shift+" : "");
  chrome.webview.postMessage("key:" + mods + e.key);
});
addEventListener("mousedown", () => chrome.webview.postMessage("mouse"));
</script>)";

TEST_F(HeadedTest, WindowIsTheApplicationsOwnAndFollowsTheWindowModel) {
  pages["/page.html"] =
      std::string("<title>Front end</title><body style='margin:0'>") + kKeyReporter;
  Start();
  // One window on the screen, titled and placed as the application's
  // window says, before any page set a title of its own.
  ASSERT_TRUE(Wait([&] {
    const auto shown = Shown();
    return shown.size() == 1 && shown[0].Title == kTitle;
  })) << (Shown().empty() ? "no window" : Shown()[0].Title);
  ASSERT_TRUE(Wait([&] {
    const auto w = Shown();
    return w.size() == 1 && w[0].X == kPlace.Left && w[0].Y == kPlace.Top &&
           w[0].Width == kPlace.Width() && w[0].Height == kPlace.Height();
  }));

  Load("/page.html");
  // Application mode: no tab strip, address bar or toolbar above the page.
  EXPECT_LT(std::stoi(Ask("outerHeight - innerHeight")), kMostBrowserChrome);

  // The model moves the window: the browser follows.
  window->SetBounds(300, 200, 800, 500);
  EXPECT_TRUE(Wait([&] {
    const auto w = Shown();
    return w.size() == 1 && w[0].X == 300 && w[0].Y == 200 && w[0].Width == 800 &&
           w[0].Height == 500;
  }));
  // The user moves and sizes it: the model follows, as a native window's
  // bounds would.
  ASSERT_TRUE(xt::MoveResizeMainWindow(*x, 250, 120, 900, 640));
  EXPECT_TRUE(Wait([&] {
    return window->Bounds() == win::Rect{250, 120, 1150, 760};
  })) << window->Bounds().Left
      << "," << window->Bounds().Top << " " << window->Bounds().Width() << "x"
      << window->Bounds().Height();
  EXPECT_TRUE(fatal.empty());
  EXPECT_TRUE(failures.empty());
}

// As the launcher starts: the window is hidden while the view is made,
// and shown with its bounds afterwards.
TEST_F(HeadedTest, WindowHiddenAtStartTakesItsBoundsWhenShown) {
  window->Hide();
  Start();
  window->PumpUntil([] { return false; }, std::chrono::milliseconds(1000));
  window->Show();
  EXPECT_TRUE(Wait([&] {
    const auto w = Shown();
    return w.size() == 1 && w[0].X == kPlace.Left && w[0].Y == kPlace.Top &&
           w[0].Width == kPlace.Width() && w[0].Height == kPlace.Height();
  })) << (Shown().empty()
              ? std::string("no window")
              : std::to_string(Shown()[0].X) + "," + std::to_string(Shown()[0].Y) + " " +
                    std::to_string(Shown()[0].Width) + "x" + std::to_string(Shown()[0].Height));
  EXPECT_EQ(window->Bounds(), kPlace);
}

TEST_F(HeadedTest, NewWindowsNeverOpenAndGoToTheApplication) {
  const std::string blank = "http://127.0.0.1:9/blank-target";
  const std::string opened = "http://127.0.0.1:9/window-open";
  const std::string modified = "http://127.0.0.1:9/ctrl-click";
  const auto block = [](const std::string& tag, int left) {
    return tag + " style=\"position:absolute;left:" + std::to_string(left) +
           "px;top:0;width:200px;height:100px;background:#aaa\"";
  };
  pages["/links.html"] =
      "<body style='margin:0'>" + block("<a target=_blank href='" + blank + "'", 0) + ">blank</a>" +
      block("<div onclick=\"window.open('" + opened + "')\"", 300) + ">open</div>" +
      block("<a href='" + modified + "'", 600) + ">plain</a>" + kKeyReporter;
  Start();
  Load("/links.html");
  WaitForInput();

  struct Case {
    int x;
    std::vector<std::string> modifiers;
    std::string url;
  };
  const Case cases[] = {
      {100, {}, blank},                // a link with a target
      {400, {}, opened},               // window.open from a click
      {700, {"Control_L"}, modified},  // Ctrl+click on a plain link
      {700, {"Shift_L"}, modified},    // Shift+click on a plain link
  };
  for (const auto& c : cases) {
    const std::size_t before = newWindows.size();
    const auto [sx, sy] = OnScreen(c.x, 50);
    ASSERT_TRUE(xt::Click(*x, sx, sy, c.modifiers));
    ASSERT_TRUE(Wait([&] { return newWindows.size() > before; })) << c.url;
    EXPECT_EQ(newWindows.back(), c.url);
  }
  // Ctrl+N and Ctrl+T open nothing either.
  ASSERT_TRUE(xt::PressKeys(*x, {"Control_L", "n"}));
  ASSERT_TRUE(xt::PressKeys(*x, {"Control_L", "t"}));
  Settle();
  // Still one window, still the page.
  EXPECT_TRUE(Wait([&] { return Shown().size() == 1; })) << Shown().size();
  EXPECT_EQ(view->Source(), std::string(kOrigin) + "/links.html");
  EXPECT_EQ(newWindows.size(), std::size(cases));
}

// A new window is asked for only with a user's activation, and once for
// each, as the browser's popup blocking allows a popup: a script alone asks
// nothing, and a click whose handler opens two windows asks for one.
TEST_F(HeadedTest, ANewWindowIsAskedForOncePerUserActivation) {
  const std::string first = "http://127.0.0.1:9/first", second = "http://127.0.0.1:9/second";
  pages["/popups.html"] =
      "<body style='margin:0'><div onclick=\"window.open('" + first + "'); window.open('" + second +
      "')\" style='position:absolute;left:0;top:0;width:200px;height:100px;background:#aaa'>"
      "open</div><script>window.open('http://127.0.0.1:9/at-load');</script>" +
      kKeyReporter;
  Start();
  Load("/popups.html");
  EXPECT_EQ(Ask("(window.open('http://127.0.0.1:9/by-script'), 'asked')"), "asked");
  EXPECT_THAT(newWindows, ::testing::IsEmpty());

  WaitForInput();
  const auto [sx, sy] = OnScreen(100, 50);
  ASSERT_TRUE(xt::Click(*x, sx, sy));
  ASSERT_TRUE(Wait([&] { return !newWindows.empty(); }));
  // The page's asks travel the same way as its answers, and before them;
  // the click's activation was used by the first window.
  EXPECT_EQ(Ask("(window.open('http://127.0.0.1:9/after'), 'asked')"), "asked");
  EXPECT_THAT(newWindows, ElementsAre(first));
  EXPECT_EQ(Shown().size(), 1u);
}

// The browser's own dialog asks the user, in the application's window, and
// nothing else does; however long the user takes, the page is not hung.
TEST_F(HeadedTest, ScriptDialogsAreTheBrowsersOwnAndNeverCountAsAHang) {
  pages["/dialogs.html"] =
      std::string("<body style='margin:0;height:600px'>dialogs") + kKeyReporter;
  // Short enough to pass it several times while a dialog is open, long
  // enough that a busy machine's slow renderer is not taken for a hang.
  options.UnresponsiveAfter = std::chrono::milliseconds(2000);
  Start();
  Load("/dialogs.html");
  WaitForInput();

  struct Case {
    std::string script;
    std::vector<std::string> keys;
    std::string answer;
  };
  const Case cases[] = {
      {"alert('Hello')", {"Return"}, "undefined"},    {"confirm('Go on?')", {"Return"}, "true"},
      {"confirm('Go on?')", {"Escape"}, "false"},     {"prompt('Name?', 'Ann')", {"Return"}, "Ann"},
      {"prompt('Name?', 'Ann')", {"Escape"}, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const std::size_t before = messages.size();
    view->Eval("chrome.webview.postMessage('answer:' + String(" + c.script + "))");
    // The user reads for three times as long as a hang would take.
    window->PumpUntil([] { return false; }, 3 * options.UnresponsiveAfter);
    EXPECT_FALSE(AnswerSince(before).has_value());
    ASSERT_TRUE(xt::PressKeys(*x, c.keys));
    ASSERT_TRUE(Wait([&] { return AnswerSince(before).has_value(); }));
    EXPECT_EQ(AnswerSince(before), c.answer);
  }
  EXPECT_TRUE(desktop->MessageBoxes().empty());
  // Past the limit once more after the last dialog: still no hang.
  window->PumpUntil([] { return false; }, 2 * options.UnresponsiveAfter);
  EXPECT_THAT(failures, ElementsAre());
}

// Without a display nobody can answer: each dialog gets what closing it
// would give, at once, and nothing is shown.
TEST_F(HeadedTest, HeadlessDialogsAreAnsweredAsIfClosed) {
  pages["/dialogs.html"] = "<body>dialogs</body>";
  options.Headless = true;
  options.BrowserArgs = webview::testing::IsolationArgs(/*headless=*/true);
  Start();
  Load("/dialogs.html");
  EXPECT_EQ(Ask("alert('Hello')"), "undefined");
  EXPECT_EQ(Ask("confirm('Go on?')"), "false");
  EXPECT_EQ(Ask("prompt('Name?', 'Ann')"), "null");
  EXPECT_TRUE(desktop->MessageBoxes().empty());
  EXPECT_THAT(failures, ElementsAre());
}

TEST_F(HeadedTest, BrowserKeysDoNothingWithoutDeveloperToolsWhileThePageSeesThem) {
  pages["/keys.html"] = std::string("<body style='margin:0;height:2000px'>keys") + kKeyReporter;
  Start();
  Load("/keys.html");
  view->Eval("window.mark = 'kept'");
  // Focus into the page, as a user's click does.
  WaitForInput();
  const auto [sx, sy] = OnScreen(400, 200);
  const std::size_t loads = navigations.size();

  const std::vector<std::vector<std::string>> keys = {
      {"Control_L", "r"},
      {"F5"},
      {"Control_L", "Shift_L", "r"},
      {"Control_L", "p"},
      {"Control_L", "f"},
      {"F3"},
      {"Control_L", "equal"},
      {"Control_L", "minus"},
      {"Control_L", "plus"},
      {"Control_L", "0"},
      {"Alt_L", "Left"},
  };
  for (const auto& k : keys) ASSERT_TRUE(xt::PressKeys(*x, k));
  // Ctrl+wheel up and down.
  ASSERT_TRUE(xt::Click(*x, sx, sy, {"Control_L"}, 4));
  ASSERT_TRUE(xt::Click(*x, sx, sy, {"Control_L"}, 5));
  Settle();

  EXPECT_EQ(Ask("window.mark"), "kept");  // not reloaded
  EXPECT_EQ(navigations.size(), loads);
  EXPECT_EQ(Ask("devicePixelRatio"), "1");  // not zoomed
  EXPECT_EQ(Ask("visualViewport.scale"), "1");
  EXPECT_EQ(Shown().size(), 1u);  // no print preview or other window
  // The page itself still gets its keys.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "key:Control+r"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "key:Control+p"), messages.end());
}

TEST_F(HeadedTest, ZoomFactorIsPageZoomReflowingTheDocument) {
  pages["/zoom.html"] = R"(<body style="margin:0;background:#fff">
<div style="width:200px;height:100px;background:#ff0000"></div>
<div style="height:50px;background:#0000ff"></div>
)";
  options.ZoomFactor = 1.5;
  Start();
  Load("/zoom.html");
  const int top = std::stoi(Ask("outerHeight - innerHeight"));
  const win::Rect b = window->Bounds();

  // On the screen: the red box is 300 pixels wide, and the blue bar, which
  // takes the document's full width, still fills the window.
  std::optional<xt::ScreenImage> screen;
  auto runOf = [&](std::uint32_t colour, int y) {
    int run = 0;
    for (int x0 = b.Left; x0 < b.Right && x0 < screen->Width; ++x0) {
      if (screen->At(x0, y) == colour) ++run;
    }
    return run;
  };
  EXPECT_TRUE(Wait([&] {
    auto image = xt::CaptureScreen(*x);
    if (!image) return false;
    screen = std::move(*image);
    return runOf(0xFF0000, b.Top + top + 50) > 0;
  }));
  EXPECT_NEAR(runOf(0xFF0000, b.Top + top + 50), 300, 2);
  EXPECT_NEAR(runOf(0x0000FF, b.Top + top + 150 + 30), b.Width(), 2);
  // The box keeps its size in the page's own units.
  EXPECT_EQ(Ask("document.querySelector('div').offsetWidth"), "200");
}

}  // namespace
}  // namespace kestru::webview
