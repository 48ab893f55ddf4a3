#include "launcher/internal/bridge/args.h"

#include <gtest/gtest.h>

#include "launcher/internal/json/read.h"

namespace kestru::bridge {
namespace {

Args Parse(std::string_view json) {
  auto args = Args::Parse(json);
  EXPECT_TRUE(args.has_value()) << json;
  return args.value_or(Args());
}

TEST(ArgsTest, ParseRejectsNonArrays) {
  EXPECT_FALSE(Args::Parse("{}").has_value());
  EXPECT_FALSE(Args::Parse("[1,").has_value());
  EXPECT_EQ(Args::Parse("[]")->size(), 0u);
}

TEST(ArgsTest, OptString) {
  struct Case {
    std::string_view arg;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"("text")", "text"},
      {"1", "1"},
      {"-7", "-7"},
      {"2.5", "2.5"},
      {"1e21", "1000000000000000000000"},
      {"1.5e-7", "0.00000015"},
      {"18446744073709551615", "18446744073709551615"},
      {"true", "true"},
      {"false", "false"},
      {R"({"b":1,"a":"<x>"})", R"({"a":"\u003cx\u003e","b":1})"},
      {R"([1,"two",null])", R"([1,"two",null])"},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string json = "[" + std::string(c.arg) + "]";
    EXPECT_EQ(Parse(json).OptString(0), c.want) << c.arg;
  }
  EXPECT_EQ(Parse("[]").OptString(0), std::nullopt);
  EXPECT_EQ(Parse("[null]").String(0), "");
  EXPECT_EQ(Parse("[]").String(3), "");
}

TEST(ArgsTest, Bool) {
  struct Case {
    std::string_view arg;
    bool fallback;
    bool want;
  };
  const Case cases[] = {
      {"true", false, true},      {"false", true, false},       {"0", true, false},
      {"0.5", false, true},       {"-1", false, true},          {R"("1")", false, true},
      {R"("t")", false, true},    {R"("TRUE")", false, true},   {R"("True")", false, true},
      {R"("F")", true, false},    {R"("false")", true, false},  {R"("yes")", true, true},
      {R"("yes")", false, false}, {R"(" true")", false, false}, {R"("tRUE")", false, false},
      {"null", true, true},       {"[true]", false, false},     {"{}", true, true},
  };
  for (const auto& c : cases) {
    const std::string json = "[" + std::string(c.arg) + "]";
    EXPECT_EQ(Parse(json).Bool(0, c.fallback), c.want) << c.arg << " fallback " << c.fallback;
  }
  EXPECT_TRUE(Parse("[]").Bool(0, true));
}

TEST(ArgsTest, Int) {
  struct Case {
    std::string_view arg;
    std::int64_t want;  // with fallback -9
  };
  const Case cases[] = {
      {"42", 42},
      {R"("  42 ")", 42},
      {R"("+17")", 17},
      {R"("-17")", -17},
      {"3.9", 3},
      {"-3.9", -3},
      {"true", 1},
      {"false", 0},
      {R"("4.5")", -9},
      {R"("")", -9},
      {R"("-")", -9},
      {R"("12abc")", -9},
      {R"("99999999999999999999")", -9},
      {R"("-9223372036854775808")", INT64_MIN},
      {"1e300", INT64_MAX},
      {"-1e300", INT64_MIN},
      {"18446744073709551615", INT64_MAX},
      {"null", -9},
      {"[1]", -9},
  };
  for (const auto& c : cases) {
    const std::string json = "[" + std::string(c.arg) + "]";
    EXPECT_EQ(Parse(json).Int(0, -9), c.want) << c.arg;
  }
  EXPECT_EQ(Parse("[]").Int(0, 3), 3);
}

TEST(ArgsTest, Strings) {
  struct Case {
    std::string_view arg;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"(["a",null,5])", {"a", "5"}},
      {R"("single")", {"single"}},
      {"7", {"7"}},
      {"[1234567, 100000, 0.0001, 0.00001, 2.5, true]",
       {"1.234567e+06", "100000", "0.0001", "1e-05", "2.5", "true"}},
      {R"([{"k":1},[2]])", {R"({"k":1})", "[2]"}},
      {"[]", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    const std::string json = "[" + std::string(c.arg) + "]";
    EXPECT_EQ(Parse(json).Strings(0), c.want) << c.arg;
  }
  EXPECT_TRUE(Parse("[]").Strings(0).empty());
}

struct PingOptions {
  int count = 4;
  std::string protocol = "icmp";
};

std::expected<void, std::string> DecodeJson(const nlohmann::json& in, PingOptions& out) {
  if (!in.is_object()) return std::unexpected(std::string("ping options must be an object"));
  if (const auto* count = json::Member(in, "count")) {
    if (!count->is_number_integer()) return std::unexpected(std::string("count: not an integer"));
    out.count = count->get<int>();
  }
  if (auto protocol = json::StringMember(in, "protocol")) out.protocol = *protocol;
  return {};
}

TEST(ArgsTest, DecodeUsesTheTargetsDecoderAndKeepsDefaultsWhenAbsent) {
  const Args args = Parse(R"([{"COUNT": 9, "unknown": true}, null, "text", {"count": "x"}])");

  PingOptions decoded;
  ASSERT_TRUE(args.Decode(0, decoded).has_value());
  EXPECT_EQ(decoded.count, 9);
  EXPECT_EQ(decoded.protocol, "icmp");

  for (std::size_t absent : {1u, 7u}) {
    PingOptions untouched;
    untouched.count = 11;
    ASSERT_TRUE(args.Decode(absent, untouched).has_value());
    EXPECT_EQ(untouched.count, 11);
  }

  PingOptions wrong;
  EXPECT_EQ(args.Decode(2, wrong).error(), "ping options must be an object");
  EXPECT_EQ(args.Decode(3, wrong).error(), "count: not an integer");
}

struct Strict {
  int count = 0;
};

std::expected<void, std::string> DecodeJson(const nlohmann::json& in, Strict& out) {
  out.count = in.at("count").get<int>();  // throws on a missing or mistyped member
  return {};
}

TEST(ArgsTest, DecoderThatThrowsGivesAnError) {
  Strict target;
  const auto result = Parse(R"([{"count":"x"}])").Decode(0, target);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("type must be number"), std::string::npos) << result.error();
}

TEST(ArgsTest, DecodeIntoPlainTypes) {
  const Args args = Parse(R"([["a","b"], "x"])");
  std::vector<std::string> list;
  ASSERT_TRUE(args.Decode(0, list).has_value());
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  int number = 5;
  EXPECT_FALSE(args.Decode(1, number).has_value());
  EXPECT_EQ(number, 5);
}

// A number that does not fit the integer target is an error, not a cast.
TEST(ArgsTest, DecodeIntoIntegersChecksTheRange) {
  const Args args = Parse(
      R"([1e10, 3000000000, -1, 2.9, -2.9, 1e300, 9223372036854775807, 18446744073709551615])");
  const struct {
    std::size_t index;
    std::optional<int> as_int;
    std::optional<std::int64_t> as_int64;
    std::optional<unsigned> as_unsigned;
  } cases[] = {
      {0, std::nullopt, 10000000000, std::nullopt},
      {1, std::nullopt, 3000000000, 3000000000u},
      {2, -1, -1, std::nullopt},
      {3, 2, 2, 2u},
      {4, -2, -2, std::nullopt},
      {5, std::nullopt, std::nullopt, std::nullopt},
      {6, std::nullopt, std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {7, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    int i = 7;
    std::int64_t l = 7;
    unsigned u = 7;
    EXPECT_EQ(args.Decode(c.index, i).has_value(), c.as_int.has_value()) << c.index;
    EXPECT_EQ(i, c.as_int.value_or(7)) << c.index;
    EXPECT_EQ(args.Decode(c.index, l).has_value(), c.as_int64.has_value()) << c.index;
    EXPECT_EQ(l, c.as_int64.value_or(7)) << c.index;
    EXPECT_EQ(args.Decode(c.index, u).has_value(), c.as_unsigned.has_value()) << c.index;
    EXPECT_EQ(u, c.as_unsigned.value_or(7)) << c.index;
  }

  std::vector<int> list{7};
  EXPECT_FALSE(Parse("[[1, 1e10]]").Decode(0, list).has_value());
  EXPECT_EQ(list, std::vector<int>{7});
  ASSERT_TRUE(Parse("[[1, -2.5]]").Decode(0, list).has_value());
  EXPECT_EQ(list, (std::vector<int>{1, -2}));
}

}  // namespace
}  // namespace kestru::bridge
