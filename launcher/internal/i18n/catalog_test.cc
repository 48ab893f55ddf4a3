#include "launcher/internal/i18n/catalog.h"

#include <gtest/gtest.h>

#include "launcher/brand/bundle.h"

namespace kestru::i18n {
namespace {

std::string ResX(std::string_view entries) {
  return std::string(R"(<?xml version="1.0" encoding="utf-8"?>
<root>
  <resheader name="version"><value>2.0</value></resheader>
)") + std::string(entries) +
         "\n</root>\n";
}

std::string Data(std::string_view name, std::string_view value) {
  return "<data name=\"" + std::string(name) + "\" xml:space=\"preserve\"><value>" +
         std::string(value) + "</value></data>";
}

// An in-memory bundle.
BundleReader Files(std::map<std::string, std::string> files) {
  return [files = std::move(files)](std::string_view name) -> std::optional<std::string_view> {
    const auto it = files.find(std::string(name));
    if (it == files.end()) return std::nullopt;
    return std::string_view(it->second);
  };
}

const Links kLinks = {
    {"URLSupport", R"x(<a onclick="visitPage('https://support.test/')">{0}</a>)x"}};

TEST(ParseResXTest, TakesUntypedDataDirectlyUnderTheRoot) {
  const Table table = ParseResX(ResX(R"(
  <!-- <data name="Commented"><value>no</value></data> -->
  <data name="Plain"><value>Hello &amp; welcome</value></data>
  <data name="Typed" type="System.Drawing.Bitmap"><value>AAAA</value></data>
  <data name="EmptyType" type=""><value>kept</value></data>
  <data name="Blank" xml:space="preserve"><value>  </value></data>
  <data name="Empty"><value /></data>
  <data name="Cdata"><value><![CDATA[<b>bold</b>]]></value></data>
  <data name="Lines"><value>one&#13;&#10;two</value></data>
  <nested><data name="Deep"><value>no</value></data></nested>)"));
  EXPECT_EQ(table, (Table{{"Blank", "  "},
                          {"Cdata", "<b>bold</b>"},
                          {"Empty", ""},
                          {"EmptyType", "kept"},
                          {"Lines", "one\r\ntwo"},
                          {"Plain", "Hello & welcome"}}));
}

TEST(ParseResXTest, UndecodableDocumentGivesAnEmptyTable) {
  EXPECT_TRUE(ParseResX("").empty());
  EXPECT_TRUE(ParseResX("<root><data name=\"x\"><value>open").empty());
  EXPECT_TRUE(ParseResX("not xml at all").empty());
  // A byte-order mark is fine.
  EXPECT_EQ(ParseResX("\xEF\xBB\xBF" + ResX(Data("K", "v"))), (Table{{"K", "v"}}));
}

class CatalogTest : public ::testing::Test {
 protected:
  CatalogTest()
      : catalog_(New("Kestru", kLinks,
                     Files({
                         {"AppMessages.resx",
                          ResX(Data("TrayMenuExit", "Quit") + Data("Extra", "Only neutral") +
                               Data("TwoLines", "first\r\nsecond {link[urlsupport]help}"))},
                         {"AppMessages.de.resx", ResX(Data("TrayMenuExit", "Beenden") +
                                                      Data("TrayMenuOpen", "{AppName} öffnen"))},
                         {"AppMessages.zh-Hans.resx", ResX(Data("TrayMenuExit", "退出"))},
                         {"AppMessages.fr.resx", "<root><data broken"},
                     }))) {}

  std::unique_ptr<Catalog> catalog_;
};

TEST_F(CatalogTest, NeutralTextsComeFromDefaultsAndTheNeutralFile) {
  EXPECT_EQ(catalog_->Culture(), "");
  EXPECT_EQ(catalog_->Raw("TrayMenuExit"), "Quit");            // file replaces default
  EXPECT_EQ(catalog_->Raw("Extra"), "Only neutral");           // file adds
  EXPECT_EQ(catalog_->Raw("TrayMenuOpen"), "Open {AppName}");  // default kept
  EXPECT_EQ(catalog_->Raw("NoSuchKey"), "");
  EXPECT_EQ(catalog_->Raw("ErrorHeaderLine"), "");
}

TEST_F(CatalogTest, SetLanguageAcceptsOnlyTheExactCodes) {
  struct Case {
    std::string_view code;
    bool supported;
    std::string_view culture;
    std::string_view exit_text;
  };
  const Case cases[] = {
      {"de", true, "de", "Beenden"},  {"zh_Hans", true, "zh-Hans", "退出"},
      {"zh-Hans", false, "", "Quit"}, {"DE", false, "", "Quit"},
      {"en", true, "en", "Quit"},  // no table of its own
      {"fr", true, "fr", "Quit"},  // its file does not decode
      {"ja", true, "ja", "Quit"},  // no file
      {"", false, "", "Quit"},
  };
  for (const auto& c : cases) {
    catalog_->SetLanguage("de");
    EXPECT_EQ(catalog_->SetLanguage(c.code), c.supported) << c.code;
    EXPECT_EQ(catalog_->Culture(), c.culture) << c.code;
    EXPECT_EQ(catalog_->Raw("TrayMenuExit"), c.exit_text) << c.code;
  }
}

TEST_F(CatalogTest, MissingKeysFallBackToNeutral) {
  auto catalog = New("App", {},
                     Files({{"AppMessages.zh-Hans.resx", ResX(Data("A", "hans"))},
                            {"AppMessages.zh-Hant.resx", ResX(Data("A", "hant"))}}));
  ASSERT_TRUE(catalog->SetLanguage("zh_Hant"));
  EXPECT_EQ(catalog->Raw("A"), "hant");
  EXPECT_EQ(catalog->Raw("TrayMenuRestart"), "Restart");
  catalog_->SetLanguage("de");
  EXPECT_EQ(catalog_->Raw("Extra"), "Only neutral");
}

TEST_F(CatalogTest, TextFillsInTheApplicationName) {
  auto catalog = New("Kestru", {},
                     Files({{"AppMessages.resx", ResX(Data("Twice", "{AppName} and {AppName}"))}}));
  EXPECT_EQ(catalog->Text("Twice"), "Kestru and Kestru");
  catalog_->SetLanguage("de");
  EXPECT_EQ(catalog_->Text("TrayMenuOpen"), "Kestru öffnen");
  EXPECT_EQ(catalog_->Raw("TrayMenuOpen"), "{AppName} öffnen");
  // A name that itself looks like the placeholder is not expanded again.
  auto odd = New("{AppName}!", {}, Files({}));
  EXPECT_EQ(odd->Text("TrayMenuOpen"), "Open {AppName}!");
}

TEST(CatalogHtmlTest, ExpandsLineBreaksAndLinks) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Links links = {
      {"URLSupport", "<a href='s'>{0}</a>"}, {"Twice", "[{0}|{0}]"}, {"NoSlot", "<a>fixed</a>"}};
  const Case cases[] = {
      {"one&#13;&#10;two", "one<br/>\r\ntwo"},
      {"lone&#10;feed", "lone\nfeed"},
      {"please {link[UrlSupport]contact support}.", "please <a href='s'>contact support</a>."},
      {"{link[urlsupport]a} and {link[URLSUPPORT]b}", "<a href='s'>a</a> and <a href='s'>b</a>"},
      {"{link[Missing]text}", "[Error formatting link Missing]"},
      {"{link[Twice]x}", "[x|{0}]"},
      {"{link[NoSlot]x}", "<a>fixed</a>"},
      {"{link[URLSupport]}", "<a href='s'></a>"},
      {"{link[URLSupport]a}b}", "<a href='s'>a</a>b}"},
      {"{link[URLSupport]no&#10;crossing}", "{link[URLSupport]no\ncrossing}"},
      {"{link[Bad-Name]x}", "{link[Bad-Name]x}"},
      {"{link[URLSupport]{AppName}}", "<a href='s'>Kestru</a>"},
      {"no markup &lt;b&gt;kept&lt;/b&gt;", "no markup <b>kept</b>"},
  };
  for (const auto& c : cases) {
    auto catalog = New("Kestru", links, Files({{"AppMessages.resx", ResX(Data("K", c.text))}}));
    EXPECT_EQ(catalog->HTML("K"), c.want) << c.text;
  }
}

// ---- The brand bundle's own message files ----

constexpr std::string_view kTranslatedKeys[] = {"ErrorGenericLine1",     "ErrorGenericLine2",
                                                "ErrorUrlNotFoundLine1", "ErrorUrlNotFoundLine2",
                                                "ExitDialogConnected",   "ExitDialogDisconnected",
                                                "ExitDialogTitle",       "RestartButton",
                                                "TrayMenuExit",          "TrayMenuOpen"};

TEST(BundledMessagesTest, NeutralFileMatchesTheBuiltInTexts) {
  auto file = brand::Read("AppMessages.resx");
  ASSERT_TRUE(file.has_value());
  const Table neutral = ParseResX(*file);
  EXPECT_FALSE(neutral.contains("TrayMenuRestart"));
  for (const auto& [key, text] : neutral) {
    std::string want = BuiltinTexts().at(key);
    if (key == "ErrorGenericLine2") {
      want.replace(want.find("UrlSupport"), 10, "URLSupport");
    }
    EXPECT_EQ(text, want) << key;
  }
  EXPECT_EQ(neutral.size(), BuiltinTexts().size() - 1);
}

TEST(BundledMessagesTest, EveryLanguageHasATranslationOfEachText) {
  const Table neutral = ParseResX(*brand::Read("AppMessages.resx"));
  for (std::string_view code : kLanguages) {
    if (code == "en") continue;
    const std::string name = "AppMessages." + CultureOf(code) + ".resx";
    auto file = brand::Read(name);
    ASSERT_TRUE(file.has_value()) << name;
    const Table table = ParseResX(*file);
    EXPECT_EQ(table.size(), std::size(kTranslatedKeys)) << name;
    for (std::string_view key : kTranslatedKeys) {
      const auto it = table.find(key);
      ASSERT_NE(it, table.end()) << name << " " << key;
      const std::string& text = it->second;
      EXPECT_NE(text, neutral.at(std::string(key))) << name << " " << key;
      EXPECT_EQ(text.find("{AppName}") != std::string::npos,
                neutral.at(std::string(key)).find("{AppName}") != std::string::npos)
          << name << " " << key;
    }
    EXPECT_NE(table.at("ErrorGenericLine2").find("{link[URLSupport]"), std::string::npos) << name;
  }
}

TEST(BundledMessagesTest, CatalogOverTheBuiltInBundle) {
  auto catalog = New("Kestru Game Launcher", kLinks);
  for (std::string_view code : kLanguages) {
    ASSERT_TRUE(catalog->SetLanguage(code));
    EXPECT_EQ(catalog->Raw("TrayMenuRestart"), "Restart") << code;
    EXPECT_EQ(catalog->Raw("ErrorHeaderLine"), "") << code;
    const std::string html = catalog->HTML("ErrorGenericLine2");
    EXPECT_NE(html.find("<a onclick=\"visitPage('https://support.test/')\">"), std::string::npos)
        << code << ": " << html;
    EXPECT_EQ(html.find("{link["), std::string::npos) << code;
    EXPECT_EQ(html.find("[Error formatting link"), std::string::npos) << code;
  }
  catalog->SetLanguage("ja");
  EXPECT_EQ(catalog->Text("TrayMenuOpen"), "Kestru Game Launcher を開く");
  catalog->SetLanguage("en");
  EXPECT_EQ(catalog->HTML("ErrorGenericLine2"),
            "Please click the button below to restart the application. If the problem persists "
            "please <a onclick=\"visitPage('https://support.test/')\">contact support</a>.");
}

}  // namespace
}  // namespace kestru::i18n
