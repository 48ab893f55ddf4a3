#include <gtest/gtest.h>

#include "launcher/internal/config/config.h"

namespace kestru::config {
namespace {

TEST(OriginTest, SchemeAndHostInLowerCase) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"  HTTPS://App.Example.COM:8443/Path/x?q=A#f \t", "https://app.example.com:8443"},
      {"http://host", "http://host"},
      {"relative/path", ""},
      {"/absolute/path", ""},
      {"mailto:someone@example.com", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Origin(c.in), c.want) << c.in;
}

TEST(AllowedOriginsTest, OrderedWithoutDuplicatesOrEmpties) {
  Config c;
  c.QuanDrel.WebUrl = "https://app.kestru.example/kestru/latest/";
  c.QuanDrel.LocalUrl = "HTTPS://APP.kestru.example/other";
  c.UI.CustomUrlProtocol.TargetSchemeAndHost = "";
  c.WebView.AllowedOrigins = {"http://localhost:3000/x", "not a url", "https://kestru.internal",
                              "https://Extra.example"};
  EXPECT_EQ(c.AllowedOrigins("https://kestru.internal"),
            (std::vector<std::string>{"https://kestru.internal", "https://app.kestru.example",
                                      "http://localhost:3000", "https://extra.example"}));
  EXPECT_EQ(Config{}.AllowedOrigins(""), std::vector<std::string>{});
}

TEST(ExternalLinksTest, Check) {
  struct Case {
    std::string_view name;
    std::vector<std::string> allowed, blocked;
    std::string_view link;
    std::string_view want_error;  // empty: allowed
  } cases[] = {
      {"https with no lists", {}, {}, " https://example.com/a ", ""},
      {"mailto with no lists", {}, {}, "mailto:help@example.com", ""},
      {"http with no lists", {}, {}, "HTTP://example.com", ""},
      {"file with no lists", {}, {}, "file:///etc/passwd", R"(link scheme "file" is not allowed)"},
      {"drive letter counts as file",
       {},
       {},
       "C:\\Windows\\x.exe",
       R"(link scheme "file" is not allowed)"},
      {"other schemes need a list",
       {},
       {},
       "steam://run/1",
       R"(link scheme "steam" is not allowed)"},
      {"no scheme", {}, {}, "//example.com/x", R"(link "//example.com/x" has no URI scheme)"},
      {"relative path", {}, {}, "a/b", R"(link "a/b" has no URI scheme)"},
      {"parse error passes through",
       {},
       {},
       "http://exa mple.com",
       R"(parse "http://exa mple.com": invalid character " " in host name)"},
      {"blocked entry is normalised",
       {},
       {" HTTP://"},
       "http://example.com",
       R"(link scheme "http" is blocked)"},
      {"blocked list alone allows all but file", {}, {"ftp"}, "steam://run/1", ""},
      {"blocked list alone refuses file",
       {},
       {"ftp"},
       "file:///x",
       R"(link scheme "file" is not allowed)"},
      {"allowed list", {"Steam:"}, {}, "steam://run/1", ""},
      {"allowed list refuses others",
       {"steam"},
       {},
       "https://example.com",
       R"(link scheme "https" is not allowed)"},
      {"wildcard", {"*"}, {}, "file:///x", ""},
      {"blocked beats wildcard", {"*"}, {"file"}, "D:/x", R"(link scheme "file" is blocked)"},
      {"entries that normalise to nothing",
       {" :/ ", ""},
       {"//"},
       "steam://x",
       R"(link scheme "steam" is not allowed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ExternalLinksSection links{c.allowed, c.blocked};
    const auto result = links.Check(c.link);
    if (c.want_error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.want_error);
    }
  }
  // A parse error is handed back unchanged.
  const auto unparsable = ExternalLinksSection{}.Check(" http://exa mple.com ");
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_EQ(unparsable.error(), url::Parse("http://exa mple.com").error());

  const auto parsed = ExternalLinksSection{}.Check("  https://Example.com:8080/p?q=1 ");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->host, "example.com");
  EXPECT_EQ(parsed->String(), "https://example.com:8080/p?q=1");
}

TEST(NativePathTest, MapsConfiguredWindowsPaths) {
  struct Case {
    std::string_view dir, configured, want;
  } cases[] = {
      {"/opt/kestru", ".\\lqnc\\lqnc.exe", "/opt/kestru/lqnc/lqnc"},
      {"/opt/kestru/", ".\\\\lqnc\\\\LQNC.EXE", "/opt/kestru/lqnc/LQNC"},
      {"/opt/kestru", "tools/ctl", "/opt/kestru/tools/ctl"},
      {"/opt/kestru", "..\\ctl.exe", "/opt/ctl"},
      {"/opt/kestru", "/usr/bin/ctl.exe", "/usr/bin/ctl"},
      {"/opt/kestru", ".exe", "/opt/kestru/.exe"},
      {"/opt/kestru", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NativePath(c.dir, c.configured), c.want) << c.configured;
}

}  // namespace
}  // namespace kestru::config
