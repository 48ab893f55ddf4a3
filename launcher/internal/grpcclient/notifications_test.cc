// The notification stream: one at a time, every kind's page event in
// arrival order, the observer told first, and every way the stream ends.

#include <gtest/gtest.h>

#include "launcher/internal/grpcclient/test_support.h"
#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::grpcclient::testing {
namespace {

std::string WithMethods(std::string_view methods) {
  return R"({"name": "test", "methods": )" + std::string(methods) + "}";
}

std::string IncomingInfo(int code, std::string_view result_msg) {
  return Canonical(R"({"type":"info","msg":"incoming GetNotifications","result":)" +
                   std::to_string(code) + R"(,"resultMsg":")" + std::string(result_msg) + "\"}");
}

const std::string kOk = IncomingInfo(1, "SUCCESS");

// The whole message as the page gets it, for the kinds without their own event.
std::string WholeMessage(int type, std::string_view new_connection) {
  return R"({"Response":{"Code":1,"Message":""},"Type":)" + std::to_string(type) +
         R"(,"ErrorData":null,"AutoDetectionData":null,"MainConnectionData":null,
          "GameSessionStopData":null,"DataLog":null,"InstalledGames":null,"NewToken":"",
          "InstalledGameProcess":null,"ServerNotice":null,"ControllerState":null,
          "ControllerEvent":null,"PingProgress":null,"NewConnection":)" +
         std::string(new_connection) + "}";
}

TEST(NotificationsTest, EveryKindBecomesItsEventInArrivalOrder) {
  auto c = Connected::To(WithMethods(R"({"StreamNotification": [{"end": "close", "messages": [
      {"response": {"Type": "ERROR_FROM_CONTROLLER", "ErrorData": {"ErrorCode": 50003, "ErrorMessage": "sign in"}}},
      {"response": {"Type": "AUTO_DETECTION_STARTED", "AutoDetectionData": {"GameSessionID": "gs-auto",
          "DeviceID": "d-1", "AppMetaID": "app-3", "ConfigID": "c-3", "AppMetaCoverURL": "u", "Name": "Auto Game"}}},
      {"response": {"Type": "MAIN_CONNECTION_ESTABLISHED", "MainConnectionData": {"ConnectionID": "conn-1",
          "TotalConnection": 2, "Proxies": ["fra-1", "ams-2"], "PathfinderResultReason": "faster"}}},
      {"response": {"Type": "MAIN_CONNECTION_ESTABLISHED"}},
      {"response": {"Type": "DATA_LOG", "DataLog": {"DataLog": "a <line>"}}},
      {"code": "AUTH_TOKEN_INVALID", "response": {"Type": "TOKEN_RENEWED", "NewToken": "refused"}},
      {"response": {"Type": "TOKEN_RENEWED", "NewToken": "tok-2"}},
      {"response": {"Type": "INSTALLED_GAME_PROCESS", "InstalledGameProcess": {"Percentage": 40, "Found": true,
          "AppData": {"AppMetaID": "app-9", "Name": "Nine"}}}},
      {"response": {"Type": "INSTALLED_GAME_PROCESS"}},
      {"response": {"Type": "SERVER_NOTIFICATION", "ServerNotice": {"ID": "n-2", "Header": "H"}}},
      {"response": {"Type": "CONTROLLER_EVENTS", "ControllerEvent": {"DeviceID": "d-1", "EventType": "e"}}},
      {"response": {"Type": "PING_PROGRESS", "PingProgress": {"Percentage": 0.5, "CountPinged": 1,
          "TotalProxies": 2, "LatestProxy": "fra-1", "LatestRTT": 12.5}}},
      {"response": {"Type": "NEW_CONNECTION", "NewConnection": {"ConnectionID": 7, "TotalConnection": 1}}},
      {"response": {"Type": 99}},
      {"response": {"Type": "GAME_SESSION_STOPPED", "GameSessionStopData": {"GameSessionID": "gs-other"}}}
    ]}, {"end": "hold"}]})"));
  ASSERT_TRUE(c);
  c->client->GetNotifications();

  const std::vector<std::string> want = {
      kOk,
      "observer:Notification(ERROR_FROM_CONTROLLER)",
      Canonical(
          R"({"type":"controllererror","data":{"ErrorCode":50003,"ErrorMessage":"sign in"}})"),
      kOk,
      "observer:Notification(AUTO_DETECTION_STARTED)",
      Canonical(
          R"({"type":"launch","msg":"game has launched","GameSessionID":"gs-auto","DeviceID":"d-1",
          "AppMetaID":"app-3","ConfigID":"c-3","AppMetaCoverURL":"u","Name":"Auto Game","launchtype":"Auto"})"),
      kOk,
      "observer:Notification(MAIN_CONNECTION_ESTABLISHED)",
      Canonical(
          R"({"type":"conestablished","msg":"Connection has been established","connectionid":"conn-1",
          "totalconnection":2,"proxies":["fra-1","ams-2"],"direct":false,"pathfinderResultReason":"faster"})"),
      kOk,
      "observer:Notification(MAIN_CONNECTION_ESTABLISHED)",
      Canonical(
          R"({"type":"conestablished","msg":"Connection has been established","connectionid":"",
          "totalconnection":0,"proxies":[],"direct":false,"pathfinderResultReason":""})"),
      kOk,
      "observer:Notification(DATA_LOG)",
      Canonical(R"({"type":"datalog","data":{"DataLog":"a <line>"}})"),
      IncomingInfo(3000, "AUTHTOKENINVALID"),
      kOk,
      "observer:Notification(TOKEN_RENEWED)",
      Canonical(R"({"type":"config","accesstoken":"tok-2"})"),
      kOk,
      "observer:Notification(INSTALLED_GAME_PROCESS)",
      Canonical(
          R"({"type":"installedgameprogress","percentage":40,"found":true,"game":{"AppMetaID":"app-9",
          "ConfigID":"","AppMetaCoverURL":"","Name":"Nine","AllowAutoStart":false,"AppMetaName":"",
          "DefaultAutoHook":false,"IsEQ":false,"ConfigName":""}})"),
      kOk,
      "observer:Notification(INSTALLED_GAME_PROCESS)",
      Canonical(R"({"type":"installedgameprogress","percentage":0,"found":false,"game":null})"),
      kOk,
      "observer:Notification(SERVER_NOTIFICATION)",
      Canonical(
          R"({"type":"servernotification","Data":{"ID":"n-2","Type":"","TypeText":"","Header":"H",
          "Body":"","Action":""}})"),
      kOk,
      "observer:Notification(CONTROLLER_EVENTS)",
      Canonical(
          R"({"type":"controllerevent","data":{"DeviceID":"d-1","EventType":"e","EventResult":"",
          "EventData":""}})"),
      kOk,
      "observer:Notification(PING_PROGRESS)",
      Canonical(
          R"({"type":"controllerevent","data":{"Percentage":0.5,"CountPinged":1,"TotalProxies":2,
          "LatestProxy":"fra-1","LatestRTT":12.5}})"),
      kOk,
      "observer:Notification(NEW_CONNECTION)",
      Canonical(R"({"type":"notification","notificationType":13,"data":)" +
                WholeMessage(13, R"({"ConnectionID":7,"TotalConnection":1,"Proxies":[],
                    "UseMultipath":false,"MultipathChains":[],"Direct":false})") +
                "}"),
      kOk,
      "observer:Notification(99)",
      Canonical(R"({"type":"notification","notificationType":99,"data":)" +
                WholeMessage(99, "null") + "}"),
      kOk,
      "observer:Notification(GAME_SESSION_STOPPED)",
      Canonical(R"({"type":"gamestopped","data":{"GameSessionID":"gs-other","DeviceID":""}})"),
  };
  ASSERT_TRUE(c->journal.WaitFor(want.size()));
  ASSERT_TRUE(c->lqnc->WaitForOutput("rpc StreamNotification closed"));
  EXPECT_EQ(c->journal.Entries(), want);

  EXPECT_EQ(c->client->AccessToken(), "tok-2");
  EXPECT_EQ(c->client->GameSessionID(), "");
  // The stopped session is our own current one, not the one the message named.
  c->client->GetGameSessionCounters();
  EXPECT_TRUE(
      c->lqnc->WaitForOutput(R"(rpc GameSessionCounters request {GameSessionID: "gs-auto"})"));

  // The controller ended the stream: it is not reopened until asked.
  testsupport::Eventually([&] { return c->LogCount("notification stream ended") != 0; });
  EXPECT_EQ(c->LogCount("notification stream ended"), 1u);
  EXPECT_EQ(c->LogCount("notification stream error"), 0u);
  c->client->GetNotifications();
  ASSERT_TRUE(c->lqnc->WaitForOutput("rpc StreamNotification request", 2));
  c->client->Stop(false);
  EXPECT_EQ(c->LogCount("notification stream ended"), 2u);
  EXPECT_TRUE(c->lqnc->WaitForOutput("rpc StreamNotification cancelled by the client"))
      << c->lqnc->Stdout();
}

TEST(NotificationsTest, OneStreamAtATime) {
  auto c = Connected::To(R"({"name": "quiet"})");
  ASSERT_TRUE(c);
  c->client->GetNotifications();
  c->client->GetNotifications();
  EXPECT_TRUE(c->lqnc->WaitForOutput("rpc StreamNotification request"));
  EXPECT_EQ(c->LogCount("notification stream already running"), 1u);
  c->client->Stop(false);
  const std::string out = c->lqnc->Stdout();
  EXPECT_EQ(out.find("rpc StreamNotification request"),
            out.rfind("rpc StreamNotification request"));
}

TEST(NotificationsTest, FailuresAreOnlyLogged) {
  const struct {
    const char* name;
    const char* plan;
    const char* log;
  } cases[] = {
      {"fails to open", R"({"status": {"code": "UNAVAILABLE"}})", "notification stream failed"},
      {"fails midway",
       R"({"messages": [{"response": {"Type": "NOTHING"}}], "end": {"code": "INTERNAL"}})",
       "notification stream error"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = Connected::To(WithMethods(std::string(R"({"StreamNotification": )") + k.plan + "}"));
    ASSERT_TRUE(c);
    c->client->GetNotifications();
    testsupport::Eventually([&] { return c->LogCount("notification stream ended") != 0; });
    EXPECT_EQ(c->LogCount(k.log), 1u);
    EXPECT_EQ(c->LogCount("notification stream ended"), 1u);
    for (const std::string& e : c->journal.Entries()) {
      EXPECT_TRUE(e == kOk || e.starts_with("observer:") ||
                  e.find("\"notification\"") != std::string::npos)
          << e;
    }
  }
}

}  // namespace
}  // namespace kestru::grpcclient::testing
