// The launcher's own pages as its headless web view shows them: each draws
// something readable in the middle of the window, and not only the plain
// background colour.

#include "tools/pageshot/pageshot.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "launcher/brand/bundle.h"
#include "launcher/brand/png_test_support.h"
#include "launcher/internal/testsupport/testsupport.h"
#include "launcher/internal/win/window_testing.h"

namespace kestru::pageshot {
namespace {

namespace fs = std::filesystem;

// The browser of a test never reaches beyond loopback and keeps its files in
// the test's own folder.
constexpr const char* kOverride = R"({"WebView": {"AdditionalBrowserArgs": [
  "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
  "--no-default-browser-check", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--disable-quic",
  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
  "--force-prefers-reduced-motion"]}})";

class PageshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    for (const char* name :
         {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
      const fs::path sub = dir_ / name;
      fs::create_directories(sub);
      fs::permissions(sub, fs::perms::owner_all);
      ::setenv(name, sub.c_str(), 1);
    }
    ::unsetenv("DISPLAY");
    fs::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config" / "appsettings.json") << kOverride;
  }
  Request For(std::string page) {
    Request r;
    r.Page = std::move(page);
    r.ConfigDir = (dir_ / "config").string();
    r.DataDir = (dir_ / "webview").string();
    r.Settle = std::chrono::milliseconds(500);
    return r;
  }

  testsupport::TempDir tmp_{"pageshot-test"};
  const fs::path dir_ = tmp_.path();
};

// Where the page drew clearly brighter than the launcher's black background.
struct Drawn {
  int pixels = 0;
  int left = 0, top = 0, right = 0, bottom = 0;
};

Drawn Measure(const brand::testing::Image& image) {
  Drawn d{0, image.width, image.height, 0, 0};
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* p = image.At(x, y);
      if (std::max({p[0], p[1], p[2]}) < 96) continue;
      ++d.pixels;
      d.left = std::min(d.left, x);
      d.right = std::max(d.right, x + 1);
      d.top = std::min(d.top, y);
      d.bottom = std::max(d.bottom, y + 1);
    }
  }
  return d;
}

TEST_F(PageshotTest, LauncherPagesDrawTheirContentCentred) {
  for (const char* page :
       {"/waiting.html", "/error.html?kind=network", "/error.html?kind=generic", "/splash.html"}) {
    SCOPED_TRACE(page);
    // Each shot makes the one window a process may have, as the tool does.
    win::testing::AllowAnotherWindow();
    const auto png = Capture(For(page));
    ASSERT_TRUE(png.has_value()) << png.error();
    const auto image = brand::testing::DecodePng(*png);
    ASSERT_TRUE(image.has_value()) << image.error();
    const Drawn d = Measure(*image);
    EXPECT_GT(d.pixels, image->width * image->height / 400) << "the page is blank";
    if (d.pixels == 0) continue;
    // Centred: the drawn area's middle lies within a tenth of the window's.
    EXPECT_LT(std::abs((d.left + d.right) - image->width), image->width / 5);
    EXPECT_LT(std::abs((d.top + d.bottom) - image->height), image->height / 5);
  }
}

// The measure above tells a styled page from a bare one: the waiting page is
// empty markup, blank without the brand's stylesheet.
TEST_F(PageshotTest, WaitingPageWithoutStylesheetIsBlank) {
  Request r = For("/waiting.html");
  r.Bundle = [](std::string_view name) -> std::optional<std::string_view> {
    if (name.ends_with(".css")) return std::nullopt;
    return brand::Read(name);
  };
  const auto png = Capture(r);
  ASSERT_TRUE(png.has_value()) << png.error();
  const auto image = brand::testing::DecodePng(*png);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(Measure(*image).pixels, 0);
}

}  // namespace
}  // namespace kestru::pageshot
