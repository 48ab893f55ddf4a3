#include "launcher/internal/logging/logger.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestru::logging {
namespace {

TEST(AttrTest, FloatsTakeTheShortestGeneralForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(Attr("k", c.value).value, c.text) << c.text;
}

struct Endpoint {
  std::string host;
  int port;
  std::string LogValue() const { return host + ":" + std::to_string(port); }
};

TEST(AttrTest, ValuesOfEachKind) {
  EXPECT_EQ(Attr("k", true).value, "true");
  EXPECT_EQ(Attr("k", -42).value, "-42");
  EXPECT_EQ(Attr("k", std::uint64_t{18446744073709551615ULL}).value, "18446744073709551615");
  EXPECT_EQ(Attr("k", std::chrono::milliseconds(1500)).value, "1.5s");
  EXPECT_EQ(Attr("k", Endpoint{"127.0.0.1", 80}).value, "127.0.0.1:80");
  EXPECT_EQ(Attr("k", std::make_error_code(std::errc::connection_refused)).value,
            std::make_error_code(std::errc::connection_refused).message());
}

TEST(LoggerTest, GroupPathAppliesToBoundAndOwnAttributes) {
  auto sink = std::make_shared<MemorySink>();
  const Logger root(sink, Level::kDebug);
  root.With({{"svc", "nettest"}}).WithGroup("net").WithGroup("probe").Info("m", {{"key", "value"}});
  root.WithGroup("net").With({{"svc", "x"}}).Info("n", {{"", ""}, {"k", 1}});
  const auto records = sink->Records();
  ASSERT_EQ(records.size(), 2u);
  ASSERT_EQ(records[0].attrs.size(), 2u);
  EXPECT_EQ(records[0].attrs[0].key, "net.probe.svc");
  EXPECT_EQ(records[0].attrs[1].key, "net.probe.key");
  ASSERT_EQ(records[1].attrs.size(), 2u);
  EXPECT_EQ(records[1].attrs[0].key, "net.svc");
  EXPECT_EQ(records[1].attrs[1].key, "net.k");
}

TEST(LoggerTest, LevelIsSharedByTheTree) {
  auto sink = std::make_shared<MemorySink>();
  const Logger root(sink, Level::kInfo);
  const Logger child = root.With({{"svc", "grpc"}});
  child.Debug("hidden");
  root.SetLevel(Level::kDebug);
  child.Debug("shown");
  child.SetLevel(Level::kError);
  root.Warn("hidden too");
  ASSERT_EQ(sink->Records().size(), 1u);
  EXPECT_EQ(sink->Records()[0].message, "shown");
  Logger().Error("a default logger drops everything");
}

TEST(ParseLevelTest, Words) {
  struct Case {
    const char* text;
    Level level;
  } cases[] = {{" Warning ", Level::kWarn}, {"Information", Level::kInfo}, {"info", Level::kInfo},
               {"", Level::kInfo},          {"chatty", Level::kInfo},      {"TRACE", Level::kDebug},
               {"verbose", Level::kDebug},  {"critical", Level::kError},   {"Fatal", Level::kError},
               {"warn", Level::kWarn}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.level) << c.text;
}

}  // namespace
}  // namespace kestru::logging
