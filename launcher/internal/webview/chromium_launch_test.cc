#include "launcher/internal/webview/chromium_launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kestru::webview {
namespace {

using ::testing::ElementsAre;

TEST(BrowserArgsTest, HeadlessOrAnApplicationWindowWithTheTitleAndBounds) {
  EngineConfig config;
  config.DataPath = "/data";
  config.Args = {"--extra"};
  EXPECT_THAT(BrowserArgs("/bin/chromium", config),
              ElementsAre("/bin/chromium", "--extra", "--remote-debugging-pipe",
                          "--user-data-dir=/data/EBWebView", "--disable-pinch",
                          "--overscroll-history-navigation=0", "--headless=new", "about:blank"));

  config.Headless = false;
  config.Title = "<A & \"B\">";
  config.Bounds = {10, 20, 810, 620};
  const auto headed = BrowserArgs("/bin/chromium", config);
  ASSERT_EQ(headed.size(), 9u);
  EXPECT_THAT(
      std::vector(headed.begin() + 6, headed.end()),
      ElementsAre("--window-position=10,20", "--window-size=800,600",
                  "--app=data:text/html,%3Ctitle%3E%26lt%3BA%20%26amp%3B%20%26quot%3BB%26quot%"
                  "3B%26gt%3B%3C%2Ftitle%3E"));
  // Without bounds the browser picks them.
  config.Bounds = {};
  EXPECT_EQ(BrowserArgs("/bin/chromium", config).size(), 7u);
}

TEST(FindBrowserTest, LooksInTheConfiguredFolderOnly) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kestru-find-browser-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "chromium");  // a folder is no binary
  EXPECT_EQ(FindBrowser((dir / "none").string()).error(),
            "browser folder does not exist: " + (dir / "none").string());
  EXPECT_EQ(FindBrowser(dir.string()).error(), "no browser in folder: " + dir.string());
  std::ofstream(dir / "chrome") << "#!/bin/sh\n";
  EXPECT_EQ(FindBrowser(dir.string()).error(), "no browser in folder: " + dir.string());
  ::chmod((dir / "chrome").c_str(), 0755);
  EXPECT_EQ(FindBrowser(dir.string()).value(), (dir / "chrome").string());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestru::webview
