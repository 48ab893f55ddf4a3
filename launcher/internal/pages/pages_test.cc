#include <map>

#include <gtest/gtest.h>

#include "launcher/internal/i18n/catalog.h"
#include "launcher/internal/pages/pages.h"
#include "launcher/internal/text/text.h"

namespace kestru::pages {
namespace {

class RendererTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string, std::less<>> files_ = {
      {"app.ico", "ICON"},
      {"SplashScreen.jpg", "JPEG"},
      {"appsettings.json", "{}"},
      {"AppMessages.resx", "<root/>"},
      {"ErrorHtmlStyle.css", "body{}"},
  };
  BundleReader reader_ = [this](std::string_view name) -> std::optional<std::string_view> {
    // Like the brand bundle: exact name first, then without regard to case.
    if (auto it = files_.find(name); it != files_.end()) return std::string_view(it->second);
    for (const auto& [file, bytes] : files_) {
      if (text::EqualFold(file, name)) return std::string_view(bytes);
    }
    return std::nullopt;
  };
  std::unique_ptr<i18n::Catalog> catalog_ = i18n::New("Kestru", {}, reader_);
  Renderer renderer_{*catalog_, "", "Title <&>", reader_};
};

TEST_F(RendererTest, ServesBrandFilesButNeverConfigurationOrMessages) {
  struct Case {
    std::string path;
    bool found;
    std::string type;
  } cases[] = {
      {"/app.ico", true, "image/x-icon"},
      {"/deep/folder/app.ico", true, "image/x-icon"},
      {"/APP.ICO/", true, "image/x-icon"},
      {"/ErrorHtmlStyle.css", true, "text/css; charset=utf-8"},
      {"/appsettings.json", false, ""},
      {"/AppMessages.RESX", false, ""},
      {"/missing.png", false, ""},
      {"/", false, ""},
  };
  for (const auto& c : cases) {
    const auto page = renderer_.Render(Internal(c.path));
    ASSERT_EQ(page.has_value(), c.found) << c.path;
    if (page) {
      EXPECT_EQ(page->ContentType, c.type) << c.path;
    }
  }
}

TEST_F(RendererTest, InternalPagesCarryTheirParameters) {
  const auto loading = renderer_.Render(Internal(LoadingPath("https://a.example/x?y=1&z=\"2\"")));
  ASSERT_TRUE(loading);
  EXPECT_EQ(loading->ContentType, "text/html; charset=utf-8");
  EXPECT_NE(loading->Body.find(
                R"(<meta http-equiv="refresh" content="0;url=https://a.example/x?y=1&amp;z=&#34;2&#34;">)"),
            std::string::npos);
  EXPECT_NE(loading->Body.find("background-color:#000000"), std::string::npos);

  const auto waiting = renderer_.Render(Internal("/waiting.html?url=https%3A%2F%2Fa.example"));
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->Body.find("refresh"), std::string::npos);  // url is ignored there
  const auto forwarding = renderer_.Render(Internal(LoadingAndWaitingPath("https://a.example")));
  EXPECT_NE(forwarding->Body.find("0;url=https://a.example"), std::string::npos);
  EXPECT_NE(forwarding->Body.find("/WaitingHtmlStyle.css"), std::string::npos);

  const auto splash = renderer_.Render(Internal("/SPLASH.html"));
  EXPECT_NE(splash->Body.find("<title>Title &lt;&amp;&gt;</title>"), std::string::npos);
  EXPECT_NE(splash->Body.find("src=\"/splashscreen.jpg\""), std::string::npos);
}

TEST_F(RendererTest, ErrorPageKinds) {
  const auto generic = renderer_.Render(Internal("/error.html"))->Body;
  const auto network = renderer_.Render(Internal("/error.html?kind=network"))->Body;
  EXPECT_EQ(generic, renderer_.ErrorPage("generic"));
  EXPECT_NE(generic, network);
  EXPECT_NE(network.find(catalog_->HTML("ErrorUrlNotFoundLine1")), std::string::npos);
  EXPECT_NE(generic.find("quandrel.support.cleanRestartQuandrel()"), std::string::npos);
  EXPECT_NE(generic.find("onclick=\"doRestart()\""), std::string::npos);
}

TEST(ProcessURLTest, TranslatesOnlyAcceptedCustomUrls) {
  config::Config cfg;
  cfg.QuanDrel.UrlScheme = "kestru";
  cfg.QuanDrel.UrlHost = "run";
  cfg.UI.CustomUrlProtocol.TargetSchemeAndHost = "https://app.example:8443";
  cfg.UI.CustomUrlProtocol.ValidPaths = {"", "/game/"};
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"  KESTRU://Run:99/game/42?x=1#top ", "https://app.example:8443/game/42?x=1#top"},
      {"kestru://run/other/42", ""},          // no valid fragment
      {"kestru://elsewhere/game/1", ""},      // wrong host
      {"other://run/game/1", ""},             // wrong scheme
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessURL(c.raw, cfg), c.want) << c.raw;

  cfg.UI.CustomUrlProtocol.TargetSchemeAndHost = "";  // the embedded brand accepts nothing
  EXPECT_EQ(ProcessURL("kestru://run/game/42", cfg), "");
}

TEST(InternalTest, RecognisesTheInternalOrigin) {
  EXPECT_TRUE(IsInternal("HTTPS://KESTRU.INVALID/error.html"));
  EXPECT_FALSE(IsInternal("https://app.example/"));
  EXPECT_EQ(LoadingPath("https://a.example/p q"), "/loading.html?url=https%3A%2F%2Fa.example%2Fp+q");
}

}  // namespace
}  // namespace kestru::pages
