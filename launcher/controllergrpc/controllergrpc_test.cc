// Wire-level guarantees the peers depend on; field numbers and names are the
// contract, so a careless edit of the schema must fail here.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/controllergrpc/controllergrpc.grpc.pb.h"
#include "launcher/controllergrpc/controllergrpc.pb.h"

namespace cg = controllergrpc;
namespace pb = google::protobuf;

namespace {

TEST(ControllerProtocol, ServiceHasTheMethodsInOrderWithTheirStreamingKinds) {
  const pb::ServiceDescriptor* service = pb::DescriptorPool::generated_pool()->FindServiceByName(
      "controllergrpc.ControllergRPCService");
  ASSERT_NE(service, nullptr);
  const std::vector<std::string> names = {"Init",
                                          "SetAuth",
                                          "Log",
                                          "Launch",
                                          "StreamWindowedStats",
                                          "WindowedStats",
                                          "GameSessionCounters",
                                          "Stop",
                                          "Logout",
                                          "ExitApp",
                                          "LoadConnectedDevice",
                                          "SetConnectedDevice",
                                          "GetCurrentGameSessionID",
                                          "SortByPing",
                                          "Update",
                                          "StreamNotification",
                                          "LoadInstalledGames",
                                          "StreamUpdateInstalledGames",
                                          "GetTraceroute",
                                          "SetAppAutoStart",
                                          "SetAppDefaultAutoHookConfig",
                                          "GetToken",
                                          "GetHeartbeat",
                                          "CheckForUpdate",
                                          "GetLocalSettings",
                                          "SetLocalSettings",
                                          "SetLanguage",
                                          "CancelUpdate",
                                          "SetDSCP",
                                          "GetDSCP",
                                          "SetStatsOnlyMode",
                                          "UploadLogFile",
                                          "SetAccountType",
                                          "ToggleAllAutoHook",
                                          "ToggleAutoDisconnect",
                                          "ToggleExcludeVPNTraffic",
                                          "SetProxyPort",
                                          "SearchForGames",
                                          "CancelSearchForGames",
                                          "ResetCachePath",
                                          "AddTenantExtraGameData",
                                          "PrepingTarget"};
  ASSERT_EQ(service->method_count(), 42);
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* method = service->method(i);
    EXPECT_EQ(method->name(), names[i]) << "method " << i + 1;
    EXPECT_FALSE(method->client_streaming()) << method->name();
    const bool streams = method->name() == "StreamWindowedStats" || method->name() == "Update" ||
                         method->name() == "StreamNotification" ||
                         method->name() == "StreamUpdateInstalledGames";
    EXPECT_EQ(method->server_streaming(), streams) << method->name();
    // Field 1 of every answer is the shared result record.
    const pb::FieldDescriptor* response = method->output_type()->FindFieldByNumber(1);
    ASSERT_NE(response, nullptr) << method->name();
    EXPECT_EQ(response->name(), "Response");
    EXPECT_EQ(response->message_type(), cg::ControllerResponse::descriptor());
  }
  const pb::MethodDescriptor* reset = service->FindMethodByName("ResetCachePath");
  EXPECT_EQ(reset->input_type()->full_name(), "controllergrpc.ResetCachPathRequest");
  EXPECT_EQ(reset->output_type()->full_name(), "controllergrpc.ResetCachPathResponse");
  EXPECT_EQ(service->FindMethodByName("WindowedStats")->output_type(),
            service->FindMethodByName("StreamWindowedStats")->output_type());
}

TEST(ControllerProtocol, CountersAnswerIgnoresAnUnknownField2) {
  cg::GameSessionCountersResponse sent;
  sent.mutable_response()->set_code(cg::SUCCESS);
  sent.mutable_totals()->set_inoctets(7);
  std::string wire = sent.SerializeAsString();
  wire += std::string(
      "\x12\x03"
      "abc",
      5);  // field 2, length-delimited

  cg::GameSessionCountersResponse got;
  ASSERT_TRUE(got.ParseFromString(wire));
  EXPECT_EQ(got.response().code(), cg::SUCCESS);
  EXPECT_EQ(got.totals().inoctets(), 7u);
  EXPECT_EQ(cg::GameSessionCountersResponse::descriptor()->FindFieldByNumber(2), nullptr);
}

TEST(ControllerProtocol, UnlistedEnumerationNumbersTravelUnchanged) {
  cg::StreamNotificationResponse sent;
  sent.mutable_response()->set_code(static_cast<cg::ResponseCode>(123456));
  sent.set_type(static_cast<cg::NotificationType>(99));
  cg::StreamNotificationResponse got;
  ASSERT_TRUE(got.ParseFromString(sent.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(got.response().code()), 123456);
  EXPECT_EQ(static_cast<int>(got.type()), 99);
}

TEST(ControllerProtocol, AbsentResultRecordReadsAsError) {
  cg::InitResponse got;
  ASSERT_TRUE(got.ParseFromString(""));
  EXPECT_FALSE(got.has_response());
  EXPECT_EQ(got.response().code(), cg::ERROR);
}

TEST(ControllerProtocol, SparseResultCodesKeepTheirNumbers) {
  const struct {
    const char* name;
    int number;
  } cases[] = {{"SUCCESS", 1},
               {"DSCP_NOT_SUPPORT", 19101},
               {"GET_DSCP_FAILED", 19200},
               {"QUANDREL_ERROR_CODE_STREAM_UPDATE_INSTALLED_GAMES_IS_RUNNING", 30011},
               {"NOTIFICATION_ERROR_CODE_HEARTBEAT_DEADLINE_EXCEED", 200000},
               {"CRITICAL_ERROR_CODE_CONTROLLER_IS_IN_FAILED_STATE", 500024}};
  const pb::EnumDescriptor* codes = cg::ResponseCode_descriptor();
  for (const auto& c : cases) {
    const pb::EnumValueDescriptor* value = codes->FindValueByName(c.name);
    ASSERT_NE(value, nullptr) << c.name;
    EXPECT_EQ(value->number(), c.number) << c.name;
  }
  // DSCP_NOT_SUPPORT is declared after GET_DSCP_FAILED although its number is lower.
  EXPECT_GT(codes->FindValueByName("DSCP_NOT_SUPPORT")->index(),
            codes->FindValueByName("GET_DSCP_FAILED")->index());
}

}  // namespace
