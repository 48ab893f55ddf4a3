#include "launcher/internal/app/recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

namespace kestru::app {
namespace {

namespace fs = std::filesystem;

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("recovery_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Write(const std::string& name, const std::string& content) const {
    fs::create_directories(fs::path(Path(name)).parent_path());
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  fs::path dir_;
};

TEST_F(RecoveryTest, RestartArgumentsRoundTripAndAreConsumedOnce) {
  const auto file = Path("restart.arg");
  ASSERT_TRUE(AddRestartArg(file, "cleancef"));
  ASSERT_TRUE(AddRestartArg(file, "cleanlqnc"));
  std::ifstream in(file, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "cleancef\r\ncleanlqnc\r\n");
  in.close();

  const auto first = ConsumeRestartArgs(file);
  EXPECT_TRUE(first.webViewData);
  EXPECT_TRUE(first.controllerCache);
  EXPECT_FALSE(fs::exists(file));
  const auto second = ConsumeRestartArgs(file);
  EXPECT_FALSE(second.webViewData || second.controllerCache);
}

TEST_F(RecoveryTest, RestartArgumentLinesAreTrimmedButCaseSensitive) {
  struct Case {
    std::string content;
    bool web, controller;
  } cases[] = {
      {"cleancef\n  cleanlqnc  \r\n", true, true},
      {"CLEANCEF\r\nother\r\n", false, false},
      {"\tcleanlqnc", false, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    Write("restart.arg", c.content);
    const auto got = ConsumeRestartArgs(Path("restart.arg"));
    EXPECT_EQ(got.webViewData, c.web) << c.content;
    EXPECT_EQ(got.controllerCache, c.controller) << c.content;
  }
  EXPECT_FALSE(AddRestartArg(Path("missing/dir/restart.arg"), "x"));
}

TEST_F(RecoveryTest, CleanUpsDeleteExactlyTheirFiles) {
  Write("data/webview/EBWebView/Default/Cache/a", "x");
  Write("data/webview/EBWebView/Default/Code Cache/b", "x");
  Write("data/webview/EBWebView/Default/Cookies", "keep");
  Write("data/cache/c", "x");
  Write("data/profile.usr", "x");
  Write("data/settings.json", "keep");
  const auto data = Path("data");
  const auto webview = Path("data/webview");

  ClearHTTPCache(webview);
  EXPECT_FALSE(fs::exists(Path("data/webview/EBWebView/Default/Cache")));
  EXPECT_FALSE(fs::exists(Path("data/webview/EBWebView/Default/Code Cache")));
  EXPECT_TRUE(fs::exists(Path("data/webview/EBWebView/Default/Cookies")));

  DeleteControllerCache(data);
  EXPECT_FALSE(fs::exists(Path("data/profile.usr")));
  EXPECT_TRUE(fs::exists(Path("data/settings.json")));

  DeleteWebViewData(webview, data);
  EXPECT_FALSE(fs::exists(webview));
  EXPECT_FALSE(fs::exists(Path("data/cache")));
  EXPECT_TRUE(fs::exists(Path("data/settings.json")));
}

TEST(RelaunchArgsTest, PassesRestartedExactlyOnce) {
  EXPECT_EQ(RelaunchArgs({}), std::vector<std::string>{"--restarted"});
  EXPECT_EQ(RelaunchArgs({"--v", "--restarted", "x://y", "--restarted"}),
            (std::vector<std::string>{"--v", "x://y", "--restarted"}));
  EXPECT_EQ(RelaunchArgs({"--RESTARTED"}),
            (std::vector<std::string>{"--RESTARTED", "--restarted"}));
}

TEST_F(RecoveryTest, CrashFileIsReportedOnceAndDeleted) {
  const auto file = Path("crash.log");
  const auto when = std::chrono::system_clock::from_time_t(1714571109);  // 2024-05-01 13:45:09 UTC
  ASSERT_TRUE(WriteCrashFile(file, 1, when));
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(
      content,
      R"({"Date":"2024-05-01T13:45:09","ErrorCode":1,"ErrorMessage":"","Status":"RenderProcessExited"})");
  in.close();
  const auto report = TakeCrashReport(file);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->date, "2024-05-01T13:45:09");
  EXPECT_EQ(report->status, "RenderProcessExited");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(TakeCrashReport(file));
}

TEST_F(RecoveryTest, MalformedCrashFilesAreDeletedOversizedOnesLeftAlone) {
  Write("bad.log", "{not json");
  EXPECT_FALSE(TakeCrashReport(Path("bad.log")));
  EXPECT_FALSE(fs::exists(Path("bad.log")));

  Write("numeric.log", R"({"date":"d","status":5})");
  const auto numeric = TakeCrashReport(Path("numeric.log"));
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->status, "5");

  Write("big.log", std::string(1000, ' '));
  EXPECT_FALSE(TakeCrashReport(Path("big.log")));
  EXPECT_TRUE(fs::exists(Path("big.log")));
}

TEST(ProcessFailureTest, KindsAndHandling) {
  struct Case {
    int kind;
    const char* name;
    bool restart;
  } cases[] = {{0, "BrowserProcessExited", true},
               {1, "RenderProcessExited", true},
               {2, "RenderProcessUnresponsive", true},
               {3, "FrameRenderProcessExited", false},
               {4, "UtilityProcessExited", false},
               {6, "GpuProcessExited", false},
               {5, "ProcessExited", false},
               {-1, "ProcessExited", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(ProcessFailureName(c.kind), c.name);
    EXPECT_EQ(RestartsAfter(c.kind), c.restart);
  }
}

// Another local user may plant a link where these files go; the launcher
// neither writes through it nor reads what it points at.
TEST_F(RecoveryTest, FilesPlantedAsLinksAreNotFollowed) {
  const std::string crashRecord =
      R"({"Date":"2024-05-01T13:45:09","ErrorCode":1,"ErrorMessage":"","Status":"x"})";
  struct Case {
    const char* name;
    std::string victim;
    std::function<void(const std::string& path)> act;
  };
  const auto now = std::chrono::system_clock::now();
  const Case cases[] = {
      {"restart argument appended", "keep\n",
       [](const std::string& path) { EXPECT_FALSE(AddRestartArg(path, "cleancef")); }},
      {"restart arguments read", "cleancef\r\ncleanlqnc\r\n",
       [](const std::string& path) {
         const auto got = ConsumeRestartArgs(path);
         EXPECT_FALSE(got.webViewData || got.controllerCache);
       }},
      {"crash file written", "keep\n",
       [now](const std::string& path) { EXPECT_FALSE(WriteCrashFile(path, 1, now)); }},
      {"crash file read", crashRecord,
       [](const std::string& path) { EXPECT_FALSE(TakeCrashReport(path)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("victim", c.victim);
    const auto link = Path("planted");
    fs::remove(link);
    fs::create_symlink(Path("victim"), link);
    c.act(link);
    std::ifstream in(Path("victim"), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), c.victim);
  }
}

}  // namespace
}  // namespace kestru::app
