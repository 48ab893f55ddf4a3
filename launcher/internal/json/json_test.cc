#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "launcher/internal/json/read.h"
#include "launcher/internal/json/value.h"
#include "launcher/internal/json/writer.h"

namespace kestru::json {
namespace {

std::string Quoted(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

std::string Number(double d) {
  std::string out;
  AppendDouble(out, d);
  return out;
}

TEST(JsonStringTest, EscapesForScriptEmbedding) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"quote \" and \\", R"("quote \" and \\")"},
      {"line\nfeed\rtab\t", R"("line\nfeed\rtab\t")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"sep\u2028para\u2029", R"("sep\u2028para\u2029")"},
      {"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"truncated\xe2\x82", R"("truncated\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.in;
}

TEST(JsonNumberTest, ShortestRoundTripForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {33.333333333333336, "33.333333333333336"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(Number(c.in), c.want) << c.want;
  EXPECT_EQ(Number(std::nan("")), "null");
  EXPECT_EQ(Number(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonNumberTest, ReadsBackExactly) {
  for (double d : {0.1, 1.0 / 3, 2.0 / 3 * 1e-8, 123.456e50, 9007199254740993.0}) {
    EXPECT_EQ(std::stod(Number(d)), d);
  }
}

TEST(JsonValueTest, MapsSortAndRecordsKeepOrder) {
  Value map = Value::Map();
  map.Set("type", "launch").Set("result", 0).Set("B", true).Set("a", nullptr);
  EXPECT_EQ(map.Dump(), R"({"B":true,"a":null,"result":0,"type":"launch"})");

  Value record = Value::Record();
  record.Set("zeta", 1).Set("alpha", 2u).Set("mid", 1.5);
  EXPECT_EQ(record.Dump(), R"({"zeta":1,"alpha":2,"mid":1.5})");

  map.Set("type", "stop");  // replacing keeps one member
  EXPECT_EQ(map.object().size(), 4u);
  EXPECT_EQ(map.Find("type")->AsString(), "stop");
}

TEST(JsonValueTest, NestedContainersAndExtremeIntegers) {
  Value list = Value::List();
  list.Add(Value::Map()).Add(Value::List()).Add(std::numeric_limits<std::uint64_t>::max())
      .Add(std::numeric_limits<std::int64_t>::min());
  Value outer = Value::Map();
  outer.Set("list", std::move(list));
  EXPECT_EQ(outer.Dump(),
            R"({"list":[{},[],18446744073709551615,-9223372036854775808]})");
}

// Dump keeps writing (null) for display uses; Encode refuses, because a
// reply or event must never carry a number the page would read as null.
TEST(JsonValueTest, EncodeRefusesNumbersWithoutJsonForm) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value value;
    std::string error;  // empty: encodes like Dump
  };
  const Case cases[] = {
      {Value(1.5), ""},
      {Value::Map().Set("a", Value::List().Add(0.0).Add(-0.0)), ""},
      {Value(nan), "json: unsupported value: NaN"},
      {Value(inf), "json: unsupported value: +Inf"},
      {Value::Record().Set("x", 1).Set("y", Value::List().Add(Value::Map().Set("z", -inf))),
       "json: unsupported value: -Inf"},
      // The first bad number is the one named.
      {Value::List().Add(nan).Add(inf), "json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    const auto encoded = c.value.Encode();
    if (c.error.empty()) {
      ASSERT_TRUE(encoded.has_value()) << c.value.Dump();
      EXPECT_EQ(*encoded, c.value.Dump());
    } else {
      ASSERT_FALSE(encoded.has_value()) << c.value.Dump();
      EXPECT_EQ(encoded.error(), c.error);
    }
  }
  EXPECT_EQ(Value::List().Add(nan).Dump(), "[null]");
}

TEST(JsonWriterTest, StreamsWithCommas) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(1);
  w.String("x");
  w.Raw(R"({"r":1})");
  w.EndArray();
  w.Key("b");
  w.Bool(false);
  w.EndObject();
  EXPECT_EQ(out, R"({"a":[1,"x",{"r":1}],"b":false})");
}

TEST(JsonReadTest, MemberMatchingIgnoresCaseButPrefersExact) {
  auto parsed = Parse(R"({"Name":"upper","name":"exact","Count":3,"Flag":true,"Ratio":2.5})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(StringMember(*parsed, "name"), "exact");
  EXPECT_EQ(StringMember(*parsed, "NAME"), "upper");
  EXPECT_EQ(IntMember(*parsed, "count"), 3);
  EXPECT_EQ(BoolMember(*parsed, "FLAG"), true);
  EXPECT_EQ(NumberMember(*parsed, "ratio"), 2.5);
  EXPECT_EQ(IntMember(*parsed, "ratio"), std::nullopt);  // not a whole number
  EXPECT_EQ(StringMember(*parsed, "count"), std::nullopt);
  EXPECT_EQ(Member(*parsed, "missing"), nullptr);
  EXPECT_FALSE(Parse("{broken"));
}

// Numbers outside the 64-bit range are refused, not wrapped or cast.
TEST(JsonReadTest, IntMemberTakesOnlyWholeNumbersInRange) {
  const struct {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"-5", -5},
      {"4.0", 4},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775808.0", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"9223372036854775808.0", std::nullopt},
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(std::string(R"({"n":)") + c.text + "}");
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(IntMember(*parsed, "n"), c.want) << c.text;
  }
}

TEST(JsonReadTest, FromParsedWritesMapsSorted) {
  auto parsed = Parse(R"({"z":[1,-2,3.5,"<"],"a":{"y":null,"b":false}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(FromParsed(*parsed).Dump(), R"({"a":{"b":false,"y":null},"z":[1,-2,3.5,"\u003c"]})");
}

}  // namespace
}  // namespace kestru::json
