#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "launcher/brand/bundle.h"
#include "launcher/internal/config/config.h"
#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::config {
namespace {

namespace fs = std::filesystem;

// A fresh folder standing for the executable's directory.
using testsupport::TempDir;

std::expected<Loaded, std::string> LoadWithOverride(std::string_view text) {
  TempDir dir;
  dir.Write("appsettings.json", text);
  return Load(dir.path().string());
}

TEST(LoadTest, EmbeddedBundleGivesBrandValues) {
  // The brand's ui.json carries a byte-order mark, which the loader drops.
  ASSERT_TRUE(brand::Read("ui.json").value_or("").starts_with("\xEF\xBB\xBF"));
  const auto loaded = Load("");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->overridePath, "");
  const Config& c = loaded->config;

  EXPECT_EQ(c.QuanDrel.WebUrl, "https://app.kestru.example/kestru/latest/");
  EXPECT_EQ(c.QuanDrel.LocalUrl, c.QuanDrel.WebUrl);
  EXPECT_FALSE(c.QuanDrel.Debug);
  EXPECT_EQ(c.QuanDrel.MinFormWidth, 1024);
  EXPECT_EQ(c.QuanDrel.MinFormHeight, 768);
  EXPECT_EQ(c.QuanDrel.TitleText, "");
  EXPECT_EQ(c.QuanDrel.ControllerExe, ".\\lqnc\\lqnc.exe");
  EXPECT_TRUE(c.QuanDrel.ControllerShellVisible);  // "true" in the file
  EXPECT_EQ(c.QuanDrel.UserAgent, "Kestru/5.6.3 (kestru Release) Quandrel/1.14.2 LQNC/1.9.27");
  EXPECT_EQ(c.QuanDrel.Tenant, "kestru");
  EXPECT_EQ(c.QuanDrel.UrlScheme, "kestru");
  EXPECT_EQ(c.QuanDrel.UrlHost, "run");
  EXPECT_EQ(
      c.QuanDrel.ConnectionCheckUrl,
      "https://api.kestru.example/v2/versions/kestru/client/windows?device=InitialCheckKestru");
  EXPECT_EQ(c.QuanDrel.UILoadAcknowledgeSec, 0);
  EXPECT_EQ(c.QuanDrel.GuiConfig.Brand, "Kestru");
  EXPECT_EQ(c.QuanDrel.GuiConfig.SpinnerColor, "#009687");
  EXPECT_EQ(c.QuanDrel.GuiConfig.AuthUsername.size(), 30u);
  EXPECT_TRUE(c.QuanDrel.GuiConfig.AuthUsername.starts_with("FAKE"));
  EXPECT_TRUE(c.QuanDrel.GuiConfig.ShowUserDetails);
  EXPECT_FALSE(c.QuanDrel.GuiConfig.UsingOAuth);

  EXPECT_EQ(c.Services.Grpc.IPAddress, "127.0.0.1");
  EXPECT_EQ(c.Services.Grpc.Ports, (std::vector<int>{50051, 50052, 50053}));
  EXPECT_EQ(c.Services.Crash.CrashCan, "https://api.kestru.example/v2/phd/kestru/ds/crashcan");
  EXPECT_EQ(c.Services.Support.LogFileCan, "https://api.kestru.example/v2/logs/kestru");

  EXPECT_EQ(c.Logging.Level, "Information");
  EXPECT_TRUE(c.Logging.Encrypt);
  EXPECT_EQ(c.Logging.RetentionDays, 3);
  EXPECT_EQ(c.Logging.MaxFileBytes, 20971520);
  EXPECT_TRUE(c.WebView.LegacyShim);
  EXPECT_TRUE(c.WebView.DisableGpu);
  EXPECT_TRUE(c.WebView.ClearHttpCacheOnStart);
  EXPECT_FALSE(c.WebView.DevTools);
  EXPECT_EQ(c.WebView.ZoomFactor, 1.0);

  EXPECT_EQ(c.UI.MainForm.AppName, "Kestru Game Launcher");
  EXPECT_EQ(c.UI.MainForm.LogFolderName, "Kestru");
  EXPECT_EQ(c.UI.MainForm.WindowText, "Kestru Game Launcher");
  EXPECT_EQ(c.UI.MainForm.TrayIconTooltip, "Kestru Game Launcher");
  EXPECT_FALSE(c.UI.MainForm.IgnoreBrowserLoadError);
  EXPECT_EQ(c.UI.MainForm.LoadingBackgroundColor, "black");
  EXPECT_TRUE(c.UI.TrayMenu.ItemOpenVisible);
  EXPECT_TRUE(c.UI.TrayMenu.ItemSeparator1Visible);
  EXPECT_FALSE(c.UI.TrayMenu.ItemRestartVisible.has_value());
  EXPECT_TRUE(c.UI.TrayMenu.ItemExitVisible);
  EXPECT_EQ(c.UI.CustomUrlProtocol.TargetSchemeAndHost, "");
  EXPECT_TRUE(c.UI.CustomUrlProtocol.ValidPaths.empty());
  ASSERT_EQ(c.UI.Links.size(), 1u);
  EXPECT_EQ(c.UI.Links.at("URLSupport"),
            "<a href=\"#\" onclick=\"visitPage('https://support.kestru.example/')\">{0}</a>");

  EXPECT_EQ(c.App.InstanceGuid, "d7e4cc3e-e4c7-4b96-983d-21309198f328");
  EXPECT_TRUE(c.Window.DarkTitleBar);
  EXPECT_EQ(c.Window.TitleBarColor, "#121212");
  EXPECT_EQ(c.Window.TitleBarTextColor, "#FFFFFF");
  EXPECT_TRUE(c.Overlay.Enabled);
  EXPECT_EQ(c.Overlay.Ports, (std::vector<int>{47821, 47822, 47823}));
  EXPECT_TRUE(c.ExternalLinks.AllowedSchemes.empty());
  EXPECT_TRUE(c.ExternalLinks.BlockedSchemes.empty());
  EXPECT_EQ(c.Diagnostics.NodeDirectoryUrl, "https://pathtool.kestru.example/api/proxy/");
  EXPECT_EQ(c.Diagnostics.PathToolCertFile, "");
  EXPECT_EQ(c.Diagnostics.PathToolKeyFile, "");
  EXPECT_EQ(c.Diagnostics.PathToolCaFile, "");
  EXPECT_EQ(c.Diagnostics.StunServers,
            (std::vector<std::string>{"stun-rfc5780.example:3478", "stun.kestru.example:3478"}));
  EXPECT_EQ(c.Diagnostics.StunFallback, (std::vector<std::string>{"stun1.fallback.example:19302",
                                                                  "stun2.fallback.example:19302",
                                                                  "stun3.fallback.example:19302"}));
}

TEST(LoadTest, OverrideFileLayersOnTop) {
  struct Case {
    std::string_view name;
    std::string_view override_text;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"lower-case section key reaches QuanDrel",
       R"({"quandrel": {"tenant": "other", "WEBURL": "https://x.example/"}})",
       [](const Config& c) {
         EXPECT_EQ(c.QuanDrel.Tenant, "other");
         EXPECT_EQ(c.QuanDrel.WebUrl, "https://x.example/");
         EXPECT_EQ(c.QuanDrel.UrlHost, "run");  // untouched keys stay
       }},
      {"one-element port list replaces the whole default list",
       R"({"Overlay": {"Ports": [50000]}})",
       [](const Config& c) { EXPECT_EQ(c.Overlay.Ports, std::vector<int>{50000}); }},
      {"blank-padded TRUE is true", R"({"QuanDrel": {"ControllerShellVisible": "  TRUE\t"}})",
       [](const Config& c) { EXPECT_TRUE(c.QuanDrel.ControllerShellVisible); }},
      {"string 0 is false", R"({"QuanDrel": {"ControllerShellVisible": "0"}})",
       [](const Config& c) { EXPECT_FALSE(c.QuanDrel.ControllerShellVisible); }},
      {"empty string width gives 0 then the normalised 1280",
       R"({"QuanDrel": {"MinFormWidth": ""}})",
       [](const Config& c) { EXPECT_EQ(c.QuanDrel.MinFormWidth, 1280); }},
      {"string width", R"({"QuanDrel": {"MinFormWidth": " 1100 "}})",
       [](const Config& c) { EXPECT_EQ(c.QuanDrel.MinFormWidth, 1100); }},
      {"number tenant becomes its literal text", R"({"QuanDrel": {"Tenant": 5}})",
       [](const Config& c) { EXPECT_EQ(c.QuanDrel.Tenant, "5"); }},
      {"number literal text is kept as written", R"({"QuanDrel": {"Tenant": 1.50e3}})",
       [](const Config& c) { EXPECT_EQ(c.QuanDrel.Tenant, "1.50e3"); }},
      {"bool to string", R"({"QuanDrel": {"UrlHost": false}})",
       [](const Config& c) { EXPECT_EQ(c.QuanDrel.UrlHost, "false"); }},
      {"int64 keeps every digit", R"({"Logging": {"MaxFileBytes": 9007199254740993}})",
       [](const Config& c) { EXPECT_EQ(c.Logging.MaxFileBytes, 9007199254740993); }},
      {"int64 from a string", R"({"Logging": {"MaxFileBytes": "9223372036854775807"}})",
       [](const Config& c) { EXPECT_EQ(c.Logging.MaxFileBytes, 9223372036854775807); }},
      {"float from a string", R"({"WebView": {"ZoomFactor": "1.25"}})",
       [](const Config& c) { EXPECT_EQ(c.WebView.ZoomFactor, 1.25); }},
      {"port list elements from strings", R"({"Services": {"Grpc": {"Ports": ["1", 2, " 3"]}}})",
       [](const Config& c) {
         EXPECT_EQ(c.Services.Grpc.Ports, (std::vector<int>{1, 2, 3}));
       }},
      {"optional bool set from a string", R"({"UI": {"TrayMenu": {"ItemRestartVisible": "f"}}})",
       [](const Config& c) { EXPECT_EQ(c.UI.TrayMenu.ItemRestartVisible, false); }},
      {"link map values become strings", R"({"UI": {"links": {"A": 1, "B": true}}})",
       [](const Config& c) {
         EXPECT_EQ(c.UI.Links.at("A"), "1");
         EXPECT_EQ(c.UI.Links.at("B"), "true");
         EXPECT_EQ(c.UI.Links.count("URLSupport"), 1u);  // maps merge
       }},
      {"null leaves the zero value", R"({"QuanDrel": {"Tenant": null}})",
       [](const Config& c) { EXPECT_EQ(c.QuanDrel.Tenant, ""); }},
      {"unknown keys are ignored",
       R"({"Nope": {"x": [1, {}]}, "QuanDrel": {"Nope": {}, "TitleText": "t"}})",
       [](const Config& c) { EXPECT_EQ(c.QuanDrel.TitleText, "t"); }},
      {"comments, byte-order mark and trailing text",
       "\xEF\xBB\xBF/* c */{\"WebView\": {\"DevTools\": \"t\"} // c\n} rest",
       [](const Config& c) { EXPECT_TRUE(c.WebView.DevTools); }},
      {"diagnostics files and directory address, keys in any case",
       R"({"diagnostics": {"nodedirectoryurl": "https://127.0.0.1:9/d/", "PathToolCertFile": "c.pem",
                            "PATHTOOLKEYFILE": "k.pem", "PathToolCaFile": "ca.pem", "Extra": 1}})",
       [](const Config& c) {
         EXPECT_EQ(c.Diagnostics.NodeDirectoryUrl, "https://127.0.0.1:9/d/");
         EXPECT_EQ(c.Diagnostics.PathToolCertFile, "c.pem");
         EXPECT_EQ(c.Diagnostics.PathToolKeyFile, "k.pem");
         EXPECT_EQ(c.Diagnostics.PathToolCaFile, "ca.pem");
       }},
      {"STUN servers replace the defaults as whole lists",
       R"({"Diagnostics": {"stunservers": ["127.0.0.1:3478"], "StunFallback": [],
                           "SsdpAddress": "127.0.0.1:1900"}})",
       [](const Config& c) {
         EXPECT_EQ(c.Diagnostics.SsdpAddress, "127.0.0.1:1900");
         EXPECT_EQ(c.Diagnostics.StunServers, (std::vector<std::string>{"127.0.0.1:3478"}));
         EXPECT_TRUE(c.Diagnostics.StunFallback.empty());
         EXPECT_EQ(c.Diagnostics.SystemSimulationFile, "");
       }},
      {"the system simulation's fixture is a plain path",
       R"({"Diagnostics": {"systemsimulationfile": "/tmp/sim.json"}})",
       [](const Config& c) { EXPECT_EQ(c.Diagnostics.SystemSimulationFile, "/tmp/sim.json"); }},
      {"zero retention and size are normalised",
       R"({"Logging": {"RetentionDays": 0, "MaxFileBytes": -5}})",
       [](const Config& c) {
         EXPECT_EQ(c.Logging.RetentionDays, 3);
         EXPECT_EQ(c.Logging.MaxFileBytes, 20971520);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("appsettings.json", c.override_text);
    const auto loaded = Load(dir.path().string());
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->overridePath, (dir.path() / "appsettings.json").string());
    c.check(loaded->config);
  }
}

TEST(LoadTest, NormalisationFollowsAppNameOnlyWhereEmpty) {
  struct Case {
    std::string_view name;
    std::string_view main_form;
    std::string_view app, folder, window, tooltip, brand;
  } cases[] = {
      {"all empty",
       R"({"AppName": "", "LogFolderName": "", "WindowText": "", "TrayIconTooltip": ""})",
       "QuanDrel", "QuanDrel", "QuanDrel", "QuanDrel", "Kestru"},
      {"only AppName empty", R"({"AppName": ""})", "QuanDrel", "Kestru", "Kestru Game Launcher",
       "Kestru Game Launcher", "Kestru"},
      {"tooltip follows window text",
       R"({"AppName": "A", "WindowText": "W", "TrayIconTooltip": ""})", "A", "Kestru", "W", "W",
       "Kestru"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        std::string(R"({"UI": {"MainForm": )") + std::string(c.main_form) + "}}";
    const auto loaded = LoadWithOverride(text);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    const auto& form = loaded->config.UI.MainForm;
    EXPECT_EQ(form.AppName, c.app);
    EXPECT_EQ(form.LogFolderName, c.folder);
    EXPECT_EQ(form.WindowText, c.window);
    EXPECT_EQ(form.TrayIconTooltip, c.tooltip);
    EXPECT_EQ(loaded->config.QuanDrel.GuiConfig.Brand, c.brand);
  }
}

TEST(LoadTest, EmptyBrandFollowsAppName) {
  const auto loaded = LoadWithOverride(
      R"({"QuanDrel": {"GuiConfig": {"Brand": ""}}, "UI": {"MainForm": {"AppName": "Zed"}}})");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->config.QuanDrel.GuiConfig.Brand, "Zed");
}

TEST(LoadTest, ValuesThatDoNotFitFailTheLoad) {
  struct Case {
    std::string_view override_text;
    std::string_view want_in_error;
  } cases[] = {
      {R"({"QuanDrel": {"ControllerShellVisible": "yes"}})", "QuanDrel.ControllerShellVisible"},
      {R"({"QuanDrel": {"MinFormWidth": "3.5"}})", "QuanDrel.MinFormWidth"},
      {R"({"QuanDrel": {"MinFormWidth": 1e3}})", "QuanDrel.MinFormWidth"},
      {R"({"QuanDrel": {"MinFormWidth": 99999999999}})", "QuanDrel.MinFormWidth"},
      {R"({"QuanDrel": {"MinFormWidth": "wide"}})", "QuanDrel.MinFormWidth"},
      {R"({"QuanDrel": {"Debug": 1}})", "QuanDrel.Debug"},
      {R"({"QuanDrel": {"Tenant": {}}})", "QuanDrel.Tenant"},
      {R"({"QuanDrel": {"GuiConfig": []}})", "QuanDrel.GuiConfig"},
      {R"({"QuanDrel": "flat"})", "QuanDrel"},
      {R"({"Services": {"Grpc": {"Ports": 50051}}})", "Services.Grpc.Ports"},
      {R"({"Services": {"Grpc": {"Ports": [1, "two"]}}})", "Services.Grpc.Ports[1]"},
      {R"({"UI": {"Links": {"A": []}}})", "UI.Links.A"},
      {R"({"WebView": {"ZoomFactor": 1e999}})", "WebView.ZoomFactor"},
  };
  for (const auto& c : cases) {
    const auto loaded = LoadWithOverride(c.override_text);
    ASSERT_FALSE(loaded.has_value()) << c.override_text;
    EXPECT_NE(loaded.error().find(c.want_in_error), std::string::npos)
        << c.override_text << " -> " << loaded.error();
  }
}

TEST(LoadTest, SecretsNeverAppearInErrors) {
  const auto loaded = LoadWithOverride(R"({"QuanDrel": {"Debug": "hunter2-secret"}})");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().find("hunter2"), std::string::npos) << loaded.error();
}

TEST(LoadTest, OverrideFileErrorsNameThePath) {
  TempDir dir;
  const std::string path = (dir.path() / "appsettings.json").string();

  dir.Write("appsettings.json", "{\"QuanDrel\": ");
  auto loaded = Load(dir.path().string());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with(path + ": ")) << loaded.error();

  fs::remove(path);
  fs::create_directory(path);
  loaded = Load(dir.path().string());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with(path + ": ")) << loaded.error();
}

TEST(LoadTest, MissingOverrideOrDirectoryIsNoError) {
  TempDir dir;
  for (const std::string& d : {dir.path().string(), (dir.path() / "absent").string()}) {
    const auto loaded = Load(d);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->overridePath, "");
  }
}

TEST(LoadTest, BrokenEmbeddedFilesNameTheFile) {
  const brand::Asset bad_settings[] = {{"appsettings.json", "{oops}"}, {"ui.json", "{}"}};
  const brand::Asset bad_ui[] = {{"appsettings.json", "{}"}, {"ui.json", "[]"}};
  const brand::Asset bad_type[] = {
      {"UI.JSON", R"({"MainForm": {"AppName": 1.5, "WindowText": []}})"}};
  auto loaded = Load("", brand::Bundle(bad_settings));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with("embedded appsettings.json: ")) << loaded.error();
  loaded = Load("", brand::Bundle(bad_ui));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with("embedded ui.json: ")) << loaded.error();
  // ui.json is found by the case-insensitive fallback and placed under "UI".
  loaded = Load("", brand::Bundle(bad_type));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().find("UI.MainForm.WindowText"), std::string::npos) << loaded.error();
}

TEST(LoadTest, EmptyBundleGivesDefaultsAndNormalisedValues) {
  const auto loaded = Load("", brand::Bundle({}));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const Config& c = loaded->config;
  EXPECT_EQ(c.UI.MainForm.AppName, "QuanDrel");
  EXPECT_EQ(c.QuanDrel.GuiConfig.Brand, "QuanDrel");
  EXPECT_EQ(c.QuanDrel.MinFormWidth, 1280);
  EXPECT_EQ(c.QuanDrel.MinFormHeight, 760);
  EXPECT_EQ(c.Services.Grpc.IPAddress, "127.0.0.1");
  EXPECT_TRUE(c.Services.Grpc.Ports.empty());
  EXPECT_EQ(c.QuanDrel.ControllerExe, "");
}

}  // namespace
}  // namespace kestru::config
