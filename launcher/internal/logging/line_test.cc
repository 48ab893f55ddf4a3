#include "launcher/internal/logging/line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kestru::logging {
namespace {

using namespace std::chrono;

// Sets the process's time zone for one test and restores it after.
class ZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    SetZone("CET-1");  // +01:00 all year
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// 2025-03-14 07:15:02.047 UTC
const system_clock::time_point kTime =
    sys_days{year{2025} / 3 / 14} + hours(7) + minutes(15) + seconds(2) + milliseconds(47);

Record MakeRecord(std::string message, std::vector<Attr> attrs, Level level = Level::kInfo) {
  return Record{kTime, level, std::move(message), std::move(attrs)};
}

std::string Tail(const std::string& line) { return line.substr(line.find(']') + 2); }

using LineTest = ZoneTest;

TEST_F(LineTest, WholeLine) {
  EXPECT_EQ(FormatLine(MakeRecord("support logs not sent", {{"err", "EOF"}}, Level::kWarn)),
            "2025-03-14 08:15:02.047 +01:00 [WRN] support logs not sent err=EOF\r\n");
}

TEST_F(LineTest, ZoneOffsets) {
  struct Case {
    const char* tz;
    const char* text;
  } cases[] = {
      {"UTC0", "2025-03-14 07:15:02.047 +00:00"},
      {"<-0330>3:30", "2025-03-14 03:45:02.047 -03:30"},
      {"<+0545>-5:45", "2025-03-14 13:00:02.047 +05:45"},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(FormatLocalTime(kTime), c.text) << c.tz;
  }
  SetZone("UTC0");
  EXPECT_EQ(FormatLocalTime(system_clock::time_point(milliseconds(-1))).substr(0, 23),
            "1969-12-31 23:59:59.999");
}

TEST_F(LineTest, LevelTags) {
  struct Case {
    int level;
    const char* tag;
  } cases[] = {{-4, "DBG"}, {-1, "DBG"}, {0, "INF"}, {2, "INF"},
               {4, "WRN"},  {6, "WRN"},  {8, "ERR"}, {12, "ERR"}};
  for (const auto& c : cases) {
    const std::string line = FormatLine(MakeRecord("m", {}, static_cast<Level>(c.level)));
    EXPECT_EQ(line.substr(30, 7), std::string(" [") + c.tag + "] ") << c.level;
  }
}

TEST_F(LineTest, ValuesAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::string value;
    std::string text;
  } cases[] = {
      {"a b", R"("a b")"},
      {"a=b", "a=b"},
      {"tab\there", R"("tab\there")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(back\slash)", R"(back\slash)"},
      {"", ""},
      {"grüße", "grüße"},
      // Line breaks and other controls never reach the file raw.
      {"a\nb", R"("a\nb")"},
      {"a\rb", R"("a\rb")"},
      {"a\x1b[31m", R"("a\x1b[31m")"},
      {"a\u2028b", R"("a\u2028b")"},
      {"a\u0085b", R"("a\u0085b")"},
      {"bad\xff", R"("bad\xff")"},
      // Once quoted, every non-printable character is escaped: format
      // characters, spaces other than the ASCII one, private-use and
      // unassigned code points.
      {"a b\u200b", R"("a b\u200b")"},
      {"x \u00a0y\ufeff", R"("x \u00a0y\ufeff")"},
      {"\"\ue000\u0378\U000E0001\"", R"("\"\ue000\u0378\U000e0001\"")"},
      {"\u00e9 \U0001F600", "\"\u00e9 \U0001F600\""},
      // Such characters alone do not make a value quoted.
      {"a\u200bb", "a\u200bb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tail(FormatLine(MakeRecord("m", {{"k", c.value}}))), "m k=" + c.text + "\r\n")
        << c.text;
  }
}

TEST_F(LineTest, ForgedLinesStayOnOneLine) {
  const std::string forged = "ok\r\n2025-03-14 08:15:02.047 +01:00 [INF] admin signed in";
  const std::string line = FormatLine(MakeRecord(forged, {{"url\nx", forged}}));
  EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 2) << line;
  EXPECT_EQ(Tail(line), R"("ok\r\n2025-03-14 08:15:02.047 +01:00 [INF] admin signed in" "url\nx"=)"
                        R"("ok\r\n2025-03-14 08:15:02.047 +01:00 [INF] admin signed in")"
                        "\r\n");
  // A plain message is written as given.
  EXPECT_EQ(Tail(FormatLine(MakeRecord("quandrel \"starting\" now", {}))),
            "quandrel \"starting\" now\r\n");
}

TEST_F(LineTest, AttributesInOrderWithGroupPathsAndEmptyOnesSkipped) {
  const std::string line = FormatLine(
      MakeRecord("probe", {{"svc", "nettest"}, {"", ""}, {"net.probe.rtt", "12ms"}, {"", "v"}}));
  EXPECT_EQ(Tail(line), "probe svc=nettest net.probe.rtt=12ms =v\r\n");
}

TEST_F(LineTest, SecretsAreRedacted) {
  const std::string line = FormatLine(MakeRecord("signed in", {{"AccessToken", "eyJhbGci"},
                                                               {"grpc.password", "hunter2"},
                                                               {"api_key", "k-123"},
                                                               {"user", "ann"},
                                                               {"keyboard", "us"}}));
  EXPECT_EQ(Tail(line),
            "signed in AccessToken=[REDACTED] grpc.password=[REDACTED] api_key=[REDACTED] user=ann "
            "keyboard=us\r\n");
}

TEST(IsSecretKeyTest, Names) {
  for (const char* key :
       {"token",          "refresh_token", "Authorization", "client-secret", "Password",
        "passwd",         "pwd",           "pass",          "auth",          "key",
        "support.apiKey", "PrivateKey",    "session_key",   "Cookie",        "credentials",
        "passphrase",     "MPKey",         "licenseKey",    "NewToken",      "AccessToken"}) {
    EXPECT_TRUE(IsSecretKey(key)) << key;
  }
  for (const char* key :
       {"svc", "err", "url", "keyboard", "hotkey", "hotkeys", "publicKey", "keys", "GameSessionID",
        "Username", "author", "passes", "path", "password.length.x"}) {
    EXPECT_FALSE(IsSecretKey(key)) << key;
  }
}

}  // namespace
}  // namespace kestru::logging
