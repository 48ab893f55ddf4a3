#include "launcher/internal/csjson/csjson.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "csjson_test.pb.h"
#include "launcher/controllergrpc/controllergrpc.pb.h"

namespace kestru::csjson {
namespace {

namespace cg = controllergrpc;

TEST(PropertyName, FollowsTheWordRules) {
  const struct {
    std::string_view name, message, want;
  } cases[] = {
      {"device_id", "Sample", "DeviceId"},
      {"DeviceID", "Sample", "DeviceID"},
      {"route2hops", "Sample", "Route2Hops"},
      {"9lives", "Sample", "9Lives"},
      {"_leading__and_trailing_", "Sample", "LeadingAndTrailing"},
      {"aB", "Sample", "AB"},
      {"gr\xc3\xbcn_tea", "Sample", "GrNTea"},  // non-ASCII bytes are dropped and start a word
      {"Settings", "Settings", "Settings_"},
      {"settings", "Settings", "Settings_"},  // equality is checked after conversion
      {"Settings", "settings", "Settings"},   // and is exact
      {"", "", "_"},
      {"a_very_long_field_name_that_passes_thirty_two_bytes", "Sample",
       "AVeryLongFieldNameThatPassesThirtyTwoBytes"},
      {"exactly_thirty_two_bytes_long_xx", "ExactlyThirtyTwoBytesLongXx",
       "ExactlyThirtyTwoBytesLongXx_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PropertyName(c.name, c.message), c.want) << c.name;
  }
}

TEST(PropertyName, BufferServesShortAndLongNamesInTurn) {
  PropertyNameBuffer buffer;
  const std::string long_name(40, 'x');
  EXPECT_EQ(buffer.Build(long_name, "M"), "X" + std::string(39, 'x'));
  const std::string thirty_two(32, 'a');
  EXPECT_EQ(buffer.Build(thirty_two, "A" + std::string(31, 'a')), "A" + std::string(31, 'a') + "_");
  EXPECT_EQ(buffer.Build("in_game", "M"), "InGame");
}

TEST(Message, EmptyMessageHasEveryMemberWithItsDefault) {
  csjsontest::Sample sample;
  // Unset messages are null, scalars their defaults, lists and maps empty;
  // the compiler's oneof for the optional field gets no "MaybeCase".
  EXPECT_EQ(Message(sample).Dump(),
            R"({"Blob":"","Blobs":[],"ByFlag":{},"ById":{},"Color":0,"Colors":[],"Counts":{},)"
            R"("D":0,"DeviceId":"","F":0,"Flag":false,"Floats":[],"Fx32":0,"Fx64":0,"I32":0,)"
            R"("I64":0,"Inner":null,"Inners":[],"Maybe":0,"PickCase":0,"PickInner":null,)"
            R"("PickText":"","S32":0,"S64":0,"Sf32":0,"Sf64":0,"U32":0,"U64":0,"When":null})");
}

TEST(Message, ScalarKindsConvertExactly) {
  csjsontest::Sample s;
  s.set_d(-2.5);
  s.set_f(0.1f);
  s.set_i32(std::numeric_limits<std::int32_t>::min());
  s.set_s32(-7);
  s.set_sf32(-8);
  s.set_i64(std::numeric_limits<std::int64_t>::min());
  s.set_s64(-9);
  s.set_sf64(-10);
  s.set_u32(std::numeric_limits<std::uint32_t>::max());
  s.set_fx32(11);
  s.set_u64(std::numeric_limits<std::uint64_t>::max());
  s.set_fx64((std::uint64_t{1} << 53) + 1);
  s.set_flag(true);
  s.set_device_id("dev<1>");
  s.set_blob(std::string("\x00\x01\x02", 3));
  s.set_color(csjsontest::BLUE);
  s.add_floats(1.5f);
  s.add_floats(std::numeric_limits<float>::quiet_NaN());
  s.add_floats(std::numeric_limits<float>::infinity());
  s.add_colors(csjsontest::RED);
  s.add_colors(static_cast<csjsontest::Color>(42));  // unknown numbers travel on
  s.add_blobs("hi");

  const json::Value o = Message(s);
  const struct {
    const char* member;
    const char* want;
  } cases[] = {
      {"D", "-2.5"},
      {"F", "0.10000000149011612"},
      {"I32", "-2147483648"},
      {"S32", "-7"},
      {"Sf32", "-8"},
      {"I64", "-9223372036854775808"},
      {"S64", "-9"},
      {"Sf64", "-10"},
      {"U32", "4294967295"},
      {"Fx32", "11"},
      {"U64", "18446744073709551615"},
      {"Fx64", "9007199254740993"},
      {"Flag", "true"},
      {"DeviceId", R"("dev\u003c1\u003e")"},
      {"Blob", R"("AAEC")"},
      {"Color", "7"},
      {"Floats", "[1.5,null,null]"},
      {"Colors", "[1,42]"},
      {"Blobs", R"(["aGk="])"},
  };
  for (const auto& c : cases) {
    ASSERT_NE(o.Find(c.member), nullptr) << c.member;
    EXPECT_EQ(o.Find(c.member)->Dump(), c.want) << c.member;
  }
  EXPECT_TRUE(o.Find("Floats")->array()[1].is_null());
}

TEST(Message, NestedMessagesMapsAndOneofs) {
  const struct {
    const char* label;
    void (*fill)(csjsontest::Sample&);
    const char* member;
    const char* want;
  } cases[] = {
      {"set nested message", [](csjsontest::Sample& s) { s.mutable_inner()->set_text("x"); },
       "Inner", R"({"N":0,"Text":"x"})"},
      {"set but empty nested message", [](csjsontest::Sample& s) { s.mutable_inner(); }, "Inner",
       R"({"N":0,"Text":""})"},
      {"repeated messages",
       [](csjsontest::Sample& s) {
         s.add_inners()->set_n(1);
         s.add_inners()->set_n(2);
       },
       "Inners", R"([{"N":1,"Text":""},{"N":2,"Text":""}])"},
      {"string-keyed map",
       [](csjsontest::Sample& s) {
         (*s.mutable_counts())["spike"] = 3;
         (*s.mutable_counts())["normal"] = 90;
       },
       "Counts", R"({"normal":90,"spike":3})"},
      {"integer-keyed map of messages",
       [](csjsontest::Sample& s) { (*s.mutable_by_id())[-5].set_text("neg"); }, "ById",
       R"({"-5":{"N":0,"Text":"neg"}})"},
      {"bool-keyed map",
       [](csjsontest::Sample& s) {
         (*s.mutable_by_flag())[true] = "yes";
         (*s.mutable_by_flag())[false] = "no";
       },
       "ByFlag", R"({"false":"no","true":"yes"})"},
      {"timestamp is an ordinary message",
       [](csjsontest::Sample& s) {
         s.mutable_when()->set_seconds(1700000000);
         s.mutable_when()->set_nanos(5);
       },
       "When", R"({"Nanos":5,"Seconds":1700000000})"},
      {"oneof with a text member set", [](csjsontest::Sample& s) { s.set_pick_text("t"); },
       "PickCase", "26"},
      {"oneof with a message member set", [](csjsontest::Sample& s) { s.mutable_pick_inner(); },
       "PickCase", "27"},
      {"unset oneof message member is null", [](csjsontest::Sample& s) { s.set_pick_text("t"); },
       "PickInner", "null"},
      {"optional field renders its value", [](csjsontest::Sample& s) { s.set_maybe(4); }, "Maybe",
       "4"},
  };
  for (const auto& c : cases) {
    csjsontest::Sample s;
    c.fill(s);
    const json::Value o = Message(s);
    ASSERT_NE(o.Find(c.member), nullptr) << c.label;
    EXPECT_EQ(o.Find(c.member)->Dump(), c.want) << c.label;
  }
}

TEST(Message, FieldAndOneofNamedLikeTheirMessageTakeAnUnderscore) {
  csjsontest::Settings s;
  s.set_settings(true);
  EXPECT_EQ(Message(s).Dump(), R"({"Settings_":true})");
  csjsontest::Choice c;
  c.set_a(3);
  EXPECT_EQ(Message(c).Dump(), R"({"A":3,"Choice_Case":1})");
}

TEST(Message, ControllerStatisticsRecords) {
  cg::NSCPTotals totals;
  (*totals.mutable_kestruclasscounts())["normal"] = 118;
  (*totals.mutable_kestruclasscounts())["no data"] = 2;
  totals.set_kestrumeanrtt(0.1f);
  totals.set_inoctets((std::uint64_t{1} << 60) + 3);
  const json::Value o = Message(totals);
  EXPECT_EQ(o.Find("KestruClassCounts")->Dump(), R"({"no data":2,"normal":118})");
  EXPECT_EQ(o.Find("DirectClassCounts")->Dump(), "{}");
  EXPECT_EQ(o.Find("KestruMeanRTT")->Dump(), "0.10000000149011612");
  EXPECT_EQ(o.Find("InOctets")->Dump(), "1152921504606846979");
  EXPECT_EQ(o.object().size(), 22u);

  cg::WindowedStatsResponse window;
  window.mutable_windowsize()->set_seconds(120);
  cg::NSCPOutputMetric* metric = window.add_metrics();
  metric->mutable_kestru()->set_class_("no data");
  const json::Value w = Message(window);
  EXPECT_EQ(w.Find("Response")->Dump(), "null");
  EXPECT_EQ(w.Find("WindowSize")->Dump(), R"({"Nanos":0,"Seconds":120})");
  EXPECT_EQ(w.Find("Totals")->Dump(), "null");
  const json::Value& m = w.Find("Metrics")->array().at(0);
  EXPECT_EQ(m.Find("Kestru")->Dump(), R"({"Class":"no data","Dev":0,"Jitter":0,"RTT":0})");
  EXPECT_EQ(m.Find("Direct")->Dump(), "null");
  EXPECT_EQ(m.Find("KestruRTTs")->Dump(), "[]");
}

TEST(Message, NotificationKeepsItsDifferentlyTypedConnectionIds) {
  cg::StreamNotificationResponse n;
  n.mutable_response()->set_code(cg::SUCCESS);
  n.set_type(cg::NEW_CONNECTION);
  n.mutable_newconnection()->set_connectionid(12);
  const json::Value o = Message(n);
  EXPECT_EQ(o.Find("Type")->Dump(), "13");
  EXPECT_EQ(o.Find("Response")->Dump(), R"({"Code":1,"Message":""})");
  EXPECT_EQ(o.Find("NewConnection")->Find("ConnectionID")->Dump(), "12");
  EXPECT_EQ(o.Find("MainConnectionData")->Dump(), "null");
  EXPECT_EQ(o.Find("NewToken")->Dump(), R"("")");
}

TEST(Messages, AbsentMessagesBecomeNullElements) {
  cg::InstalledAppData game;
  game.set_appmetaid("g1");
  const std::vector<const google::protobuf::Message*> list = {&game, nullptr};
  const json::Value out = Messages(list);
  ASSERT_EQ(out.array().size(), 2u);
  EXPECT_EQ(*out.array()[0].Find("AppMetaID"), json::Value("g1"));
  EXPECT_TRUE(out.array()[1].is_null());
  EXPECT_TRUE(Message(static_cast<const google::protobuf::Message*>(nullptr)).is_null());

  cg::LoadInstalledGamesResponse response;
  response.add_installedapps()->set_name("A");
  response.add_installedapps()->set_name("B");
  const json::Value repeated = Messages(response.installedapps());
  ASSERT_EQ(repeated.array().size(), 2u);
  EXPECT_EQ(*repeated.array()[1].Find("Name"), json::Value("B"));
}

}  // namespace
}  // namespace kestru::csjson
