#include "launcher/internal/url/url.h"

#include <gtest/gtest.h>

namespace kestru::url {
namespace {

TEST(UrlParseTest, SplitsComponents) {
  auto u = Parse("HTTPS://User:pw@Example.COM:8443/a%20b/c?x=1&y=%2F#frag");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "User:pw");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a%20b/c");
  EXPECT_EQ(u->query, "x=1&y=%2F");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->String(), "https://User:pw@example.com:8443/a%20b/c?x=1&y=%2F#frag");
}

TEST(UrlParseTest, LenientAndStrictCases) {
  struct Case {
    const char* in;
    bool ok;
    const char* scheme;
    const char* host;
  } cases[] = {
      {"mailto:someone@example.com", true, "mailto", ""},
      {"C:\\Users\\me\\file.txt", true, "c", ""},
      {"/relative/path", true, "", ""},
      {"relative", true, "", ""},
      {"http://[::1]:8080/x", true, "http", "[::1]"},
      {"kestru://run/game?id=1", true, "kestru", "run"},
      {"http://host:port/", false, "", ""},
      {"http://bad\nhost/", false, "", ""},
      {"http://host/%zz", false, "", ""},
      {"://no-scheme", false, "", ""},
      {"a b:c", false, "", ""},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
  }
  EXPECT_EQ(Parse("http://[::1]:8080/")->Hostname(), "::1");
}

TEST(UrlOriginTest, SchemeAndHostInLowerCase) {
  EXPECT_EQ(Origin("  HTTPS://App.Example.COM:8443/Path/X?Q=1  "), "https://app.example.com:8443");
  EXPECT_EQ(Origin("https://app.example.com"), "https://app.example.com");
  EXPECT_EQ(Origin("/relative/path"), "");
  EXPECT_EQ(Origin("mailto:x@example.com"), "");
  EXPECT_EQ(Origin(""), "");
}

TEST(UrlQueryTest, EscapeAndUnescape) {
  EXPECT_EQ(QueryEscape("https://a.example/x?y=1 2&z=~_-."),
            "https%3A%2F%2Fa.example%2Fx%3Fy%3D1+2%26z%3D~_-.");
  EXPECT_EQ(QueryEscape("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(QueryUnescape("a+b%2Fc"), "a b/c");
  EXPECT_EQ(PathUnescape("a+b%2Fc"), "a+b/c");
  EXPECT_FALSE(QueryUnescape("bad%2"));
  EXPECT_FALSE(QueryUnescape("bad%zz"));
}

TEST(SplitHostPortTest, BracketsColonsAndMissingPorts) {
  struct Case {
    std::string_view text;
    bool splits;
    std::string_view host, port;
  };
  const Case cases[] = {
      {"example.test:80", true, "example.test", "80"},
      {"127.0.0.1:8080", true, "127.0.0.1", "8080"},
      {"[::1]:80", true, "::1", "80"},
      {"[fe80::1%eth0]:1900", true, "fe80::1%eth0", "1900"},
      {":80", true, "", "80"},
      {"host:", true, "host", ""},
      {"host:http", true, "host", "http"},  // not a number: the caller's to judge
      {"host", false, "", ""},
      {"::1", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]80", false, "", ""},
      {"[::1", false, "", ""},
      {"[::1]:8:0", false, "", ""},
      {"[::1]:8]", false, "", ""},
      {"a:b:80", false, "", ""},
      {"a]:80", false, "", ""},
      {"a:8[0", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto split = SplitHostPort(c.text);
    ASSERT_EQ(split.has_value(), c.splits);
    if (!split) continue;
    EXPECT_EQ(split->first, c.host);
    EXPECT_EQ(split->second, c.port);
  }
}

}  // namespace
}  // namespace kestru::url
