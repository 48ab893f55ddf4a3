// Every request/answer operation against the development controller: the
// exact page events (and host and observer calls) in order, per operation
// family, for answers, refusal codes, deadlines and broken connections.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "launcher/internal/grpcclient/test_support.h"

namespace kestru::grpcclient::testing {
namespace {

using namespace std::chrono_literals;

std::string Scenario(std::string_view methods) {
  return R"({"name": "test", "methods": )" + std::string(methods) + "}";
}

std::string Info(std::string_view msg, int code, std::string_view result_msg) {
  return Canonical(R"({"type":"info","msg":")" + std::string(msg) + R"(","result":)" +
                   std::to_string(code) + R"(,"resultMsg":")" + std::string(result_msg) + "\"}");
}

std::string ControllerError(int code, std::string_view message) {
  return Canonical(R"({"type":"controllererror","data":{"ErrorCode":)" + std::to_string(code) +
                   R"(,"ErrorMessage":")" + std::string(message) + "\"}}");
}

std::string App(std::string_view id, std::string_view name, std::string_view meta_name) {
  return R"({"AppMetaID":")" + std::string(id) +
         R"(","ConfigID":"","AppMetaCoverURL":"","Name":")" + std::string(name) +
         R"(","AllowAutoStart":false,"AppMetaName":")" + std::string(meta_name) +
         R"(","DefaultAutoHook":false,"IsEQ":false,"ConfigName":""})";
}

std::string Settings(bool start, int ack, std::string_view language, int proxy_port) {
  return R"({"StartWithWindows":)" + std::string(start ? "true" : "false") +
         R"(,"UIAcknowledgeTimeOutSec":)" + std::to_string(ack) + R"(,"ReferLanguage":")" +
         std::string(language) +
         R"(","AllAutoHook":false,"AutoDisconnect":false,"ExcludeVPNTraffic":false,"ProxyPort":)" +
         std::to_string(proxy_port) + "}";
}

struct OpCase {
  std::string name;
  std::string methods = "{}";
  std::function<void(Connected&)> act = nullptr;
  std::vector<std::string> want = {};
  std::function<void(Connected&)> check = nullptr;
  std::function<void(TimeLimits&)> limits = nullptr;
};

void RunCases(const std::vector<OpCase>& cases) {
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    TimeLimits limits;
    if (c.limits) c.limits(limits);
    auto conn = Connected::To(Scenario(c.methods), limits);
    ASSERT_TRUE(conn);
    c.act(*conn);
    conn->journal.WaitFor(c.want.size());
    conn->client->WaitForTasks();
    EXPECT_EQ(conn->journal.Entries(), c.want);
    if (c.check) c.check(*conn);
  }
}

LaunchArgs Skyline() {
  return {.appMetaId = "app-1",
          .deviceId = "dev-9",
          .configId = "cfg-1",
          .routes = {"fra-1"},
          .gameName = "Skyline"};
}

const std::string kLaunchedGui = Canonical(
    R"({"type":"launch","msg":"game has launched","GameSessionID":"gs-0001","DeviceID":"dev-9",
        "AppMetaID":"app-1","ConfigID":"cfg-1","AppMetaCoverURL":null,"Name":null,"launchtype":"Gui"})");

const char kInstalledApps[] = R"({"InstalledApps": [
    {"AppMetaID": "app-1001", "Name": "skyline.exe", "AppMetaName": "Skyline Arena"},
    {"AppMetaID": "app-1002", "Name": "Harbor Tactics"},
    {"AppMetaID": "app-1003"}]})";

std::string InstalledGamesEvent() {
  return Canonical(R"({"type":"installedgames","games":[)" +
                   App("app-1001", "skyline.exe", "Skyline Arena") + "," +
                   App("app-1002", "Harbor Tactics", "") + "," + App("app-1003", "", "") + "]}");
}

TEST(OperationsTest, LaunchAndStop) {
  RunCases({
      {.name = "launch answered SUCCESS",
       .act = [](Connected& c) { c.client->LaunchGame(Skyline()); },
       .want = {Info("triggered launchGame", 1, "SUCCESS"),
                "observer:SessionStarted(gs-0001,Skyline)", kLaunchedGui},
       .check =
           [](Connected& c) {
             EXPECT_EQ(c.client->GameSessionID(), "gs-0001");
             // The page's device is sent, not the stored one; rules stay unset.
             EXPECT_TRUE(c.lqnc->WaitForOutput(
                 R"(rpc Launch request {DeviceID: "dev-9" AppMetaID: "app-1" ConfigID: "cfg-1" Routes: "fra-1" GameName: "Skyline"})"));
           }},
      {.name = "launch the user must start by hand still starts the session",
       .methods = R"({"Launch": {"code": "LAUNCH_REQUIRE_START_GAME_MANUALLY"}})",
       .act = [](Connected& c) { c.client->LaunchGame(Skyline()); },
       .want = {Info("triggered launchGame", 4008, "LAUNCHREQUIRESTARTGAMEMANUALLY"),
                "observer:SessionStarted(gs-0001,Skyline)", kLaunchedGui}},
      {.name = "launch refused keeps the answer's session but tells nobody",
       .methods = R"({"Launch": {"code": "LAUNCH_AUTHENTICATION_REQUIRED"}})",
       .act = [](Connected& c) { c.client->LaunchGame(Skyline()); },
       .want = {Info("triggered launchGame", 4011, "LAUNCHAUTHENTICATIONREQUIRED")},
       .check = [](Connected& c) { EXPECT_EQ(c.client->GameSessionID(), "gs-0001"); }},
      {.name = "launch past its deadline",
       .methods = R"({"Launch": {"delayMs": 5000}})",
       .act = [](Connected& c) { c.client->LaunchGame(Skyline()); },
       .want = {ControllerError(50007, "launch deadline exceeded (1)")},
       .check = [](Connected& c) { EXPECT_EQ(c.client->GameSessionID(), ""); },
       .limits = [](TimeLimits& l) { l.launch = 1s; }},
      {.name = "controller dies during launch",
       .methods = R"({"Launch": {"delayMs": 100, "exit": 3}})",
       .act = [](Connected& c) { c.client->LaunchGame(Skyline()); },
       .want = {ControllerError(500018, "launch - gRPC Server unavailable")}},
      {.name = "launch failing with another status",
       .methods = R"({"Launch": {"status": {"code": "INTERNAL", "message": "engine gone"}}})",
       .act = [](Connected& c) { c.client->LaunchGame(Skyline()); },
       .want = {ControllerError(
           500019, "launch gRPC received error: (rpc error: code = Internal desc = engine gone)")}},
      {.name = "launch with no game name uses the remembered one",
       .methods = std::string(R"({"LoadInstalledGames": {"response": )") + kInstalledApps + "}}",
       .act =
           [](Connected& c) {
             c.client->LoadInstalledGames();
             c.journal.WaitFor(2);
             c.client->LaunchGame({.appMetaId = "app-1001", .deviceId = "d"});
             c.journal.WaitFor(5);
             c.client->LaunchGame({.appMetaId = "app-1003", .deviceId = "d"});
           },
       .want = {Info("LoadInstalledGames", 1, "SUCCESS"), InstalledGamesEvent(),
                Info("triggered launchGame", 1, "SUCCESS"),
                "observer:SessionStarted(gs-0001,Skyline Arena)",
                Canonical(R"({"type":"launch","msg":"game has launched","GameSessionID":"gs-0001",
                    "DeviceID":"d","AppMetaID":"app-1001","ConfigID":"","AppMetaCoverURL":null,
                    "Name":null,"launchtype":"Gui"})"),
                Info("triggered launchGame", 1, "SUCCESS"),
                // app-1003 has no name at all, so nothing was remembered.
                "observer:SessionStarted(gs-0002,)",
                Canonical(R"({"type":"launch","msg":"game has launched","GameSessionID":"gs-0002",
                    "DeviceID":"d","AppMetaID":"app-1003","ConfigID":"","AppMetaCoverURL":null,
                    "Name":null,"launchtype":"Gui"})")}},
      {.name = "stop after launch tells the observer and keeps the session",
       .act =
           [](Connected& c) {
             c.client->LaunchGame(Skyline());
             c.journal.WaitFor(3);
             c.client->StopGame();
           },
       .want = {Info("triggered launchGame", 1, "SUCCESS"),
                "observer:SessionStarted(gs-0001,Skyline)", kLaunchedGui,
                "observer:SessionStopped(gs-0001)", Info("triggered stopGame", 1, "SUCCESS")},
       .check =
           [](Connected& c) {
             EXPECT_EQ(c.client->GameSessionID(), "gs-0001");
             EXPECT_TRUE(c.lqnc->WaitForOutput(
                 R"(rpc Stop request {DeviceID: "lqnc-dev-0001" GameSessionID: "gs-0001"})"));
           }},
      {.name = "stop refused",
       .methods = R"({"Stop": {"code": "STOP_INVALID_DEVICE"}})",
       .act = [](Connected& c) { c.client->StopGame(); },
       .want = {Info("triggered stopGame", 7000, "STOPINVALIDDEVICE")}},
      {.name = "stop when the controller is unavailable",
       .methods = R"({"Stop": {"status": {"code": "UNAVAILABLE"}}})",
       .act = [](Connected& c) { c.client->StopGame(); },
       .want = {ControllerError(500018, "stopGame - gRPC Server unavailable")}},
  });
}

TEST(OperationsTest, CurrentSessionAndOneShotStatistics) {
  RunCases({
      {.name = "current session found running, with the remembered name",
       .methods = std::string(R"({"LoadInstalledGames": {"response": )") + kInstalledApps +
                  R"(}, "GetCurrentGameSessionID": {"response": {"GameSessionID": "gs-7",
                      "AppMetaID": "app-1001", "ConfigID": "cfg-1"}}})",
       .act =
           [](Connected& c) {
             c.client->LoadInstalledGames();
             c.journal.WaitFor(2);
             c.client->GetCurrentGameSessionID();
           },
       .want = {Info("LoadInstalledGames", 1, "SUCCESS"), InstalledGamesEvent(),
                "observer:SessionStarted(gs-7,Skyline Arena)",
                Canonical(R"({"type":"gamestat","msg":"Get Game Session ID","gsid":"gs-7",
                    "appMetaID":"app-1001","configID":"cfg-1","code":1,"result":1,"resultMsg":"SUCCESS"})")},
       .check = [](Connected& c) { EXPECT_EQ(c.client->GameSessionID(), "gs-7"); }},
      {.name = "no running session empties the current one",
       .methods = R"({"GetCurrentGameSessionID": {"code": 9000, "response": {"GameSessionID": "",
                     "AppMetaID": "", "ConfigID": ""}}})",
       .act =
           [](Connected& c) {
             c.client->LaunchGame(Skyline());
             c.journal.WaitFor(3);
             c.client->GetCurrentGameSessionID();
           },
       .want = {Info("triggered launchGame", 1, "SUCCESS"),
                "observer:SessionStarted(gs-0001,Skyline)", kLaunchedGui,
                Canonical(
                    R"({"type":"gamestat","msg":"Get Game Session ID","gsid":"","appMetaID":"",
                    "configID":"","code":9000,"result":9000,
                    "resultMsg":"GETRUNNINGGAMESESSIONDEVICEDOESNOTHAVERUNNINGSESSION"})")},
       .check = [](Connected& c) { EXPECT_EQ(c.client->GameSessionID(), ""); }},
      {.name = "current session past its deadline",
       .methods = R"({"GetCurrentGameSessionID": {"delayMs": 5000}})",
       .act = [](Connected& c) { c.client->GetCurrentGameSessionID(); },
       .want = {ControllerError(50007, "getCurrentGameSessionID deadline exceeded (1)")},
       .limits = [](TimeLimits& l) { l.getCurrentGameSessionId = 1s; }},
      {.name = "counters before any session stopped ask for the empty session",
       .act = [](Connected& c) { c.client->GetGameSessionCounters(); },
       .want = {Info("Game session counters", 1, "SUCCESS"),
                Canonical(R"({"type":"gamesessioncounters","hops":null})")},
       .check =
           [](Connected& c) {
             EXPECT_TRUE(c.lqnc->WaitForOutput("rpc GameSessionCounters request {}"));
           }},
      {.name = "counters refused",
       .methods = R"({"GameSessionCounters": {"code": "ERROR_SESSION_COUNTER_NULL"}})",
       .act = [](Connected& c) { c.client->GetGameSessionCounters(); },
       .want = {Info("Game session counters", 5003, "ERRORSESSIONCOUNTERNULL")}},
      {.name = "counters past their deadline",
       .methods = R"({"GameSessionCounters": {"delayMs": 5000}})",
       .act = [](Connected& c) { c.client->GetGameSessionCounters(); },
       .want = {ControllerError(50007, "getGameSessionCounters deadline exceeded (1)")},
       .limits = [](TimeLimits& l) { l.gameSessionCounters = 1s; }},
      {.name = "historical window for the current session",
       .methods = R"({"WindowedStats": {"response": {"WindowSize": "120s", "Metrics": [],
                     "Totals": null, "MeanRates": null, "Display": "direct"}}})",
       .act =
           [](Connected& c) {
             c.client->LaunchGame(Skyline());
             c.journal.WaitFor(3);
             c.client->WindowedStats(2);
           },
       .want = {Info("triggered launchGame", 1, "SUCCESS"),
                "observer:SessionStarted(gs-0001,Skyline)", kLaunchedGui,
                Info("Historical windowed stats", 1, "SUCCESS"),
                Canonical(R"({"type":"windowedstats","windowSize":{"Seconds":120,"Nanos":0},
                    "networkRates":null,"totals":null,"metrics":[],"display":"direct"})")},
       .check =
           [](Connected& c) {
             EXPECT_TRUE(c.lqnc->WaitForOutput(
                 R"(rpc WindowedStats request {GameSessionID: "gs-0001" WindowSizeMinutes: 2})"));
           }},
      {.name = "historical window refused",
       .methods = R"({"WindowedStats": {"code": "ERROR_INVALID_GAME_SESSION_ID"}})",
       .act = [](Connected& c) { c.client->WindowedStats(5); },
       .want = {Info("Historical windowed stats", 5001, "ERRORINVALIDGAMESESSIONID")}},
      {.name = "historical window failing is only logged",
       .methods = R"({"WindowedStats": {"status": {"code": "UNAVAILABLE"}}})",
       .act = [](Connected& c) { c.client->WindowedStats(5); },
       .want = {},
       .check = [](Connected& c) { EXPECT_EQ(c.LogCount("grpc call failed"), 1u); }},
      {.name = "sort by ping",
       .methods = R"({"SortByPing": {"response": {"ProxiesLatency": [
                     {"DisplayName": "Frankfurt 1", "ShortName": "fra-1", "Latency": 12}]}}})",
       .act = [](Connected& c) { c.client->SortByPing(); },
       .want = {Info("Sort by ping", 1, "SUCCESS"),
                Canonical(R"({"type":"proxysort","proxies":[{"DisplayName":"Frankfurt 1",
                    "ShortName":"fra-1","Latency":12,"City":"","ProxyNumber":0,"Country":"",
                    "Region":"","FlagURL":"","Subdivision":""}]})")}},
      {.name = "sort by ping refused",
       .methods = R"({"SortByPing": {"code": "SORT_BY_PING_PATHFINDER_NOT_READY"}})",
       .act = [](Connected& c) { c.client->SortByPing(); },
       .want = {Info("Sort by ping", 13001, "SORTBYPINGPATHFINDERNOTREADY")}},
      {.name = "traceroute",
       .methods =
           R"({"GetTraceroute": {"response": {"TraceHops": [{"Ip": "192.0.2.1", "AvgRtt": 1.5},
                     {"Ip": "192.0.2.9", "AvgRtt": 0.1}]}}})",
       .act = [](Connected& c) { c.client->GetTraceroute("192.0.2.9"); },
       .want = {Info("Traceroute", 1, "SUCCESS"),
                Canonical(R"({"type":"traceroute","hops":[{"Ip":"192.0.2.1","AvgRtt":1.5},
                    {"Ip":"192.0.2.9","AvgRtt":0.10000000149011612}]})")},
       .check =
           [](Connected& c) {
             EXPECT_TRUE(
                 c.lqnc->WaitForOutput(R"(rpc GetTraceroute request {Target: "192.0.2.9"})"));
           }},
      {.name = "traceroute refused",
       .methods = R"({"GetTraceroute": {"code": "GET_TRACEROUTE_FAILED"}})",
       .act = [](Connected& c) { c.client->GetTraceroute("x"); },
       .want = {Info("Traceroute", 14000, "GETTRACEROUTEFAILED")}},
      {.name = "traceroute past its deadline",
       .methods = R"({"GetTraceroute": {"delayMs": 5000}})",
       .act = [](Connected& c) { c.client->GetTraceroute("x"); },
       .want = {ControllerError(50007, "getTraceroute deadline exceeded (1)")},
       .limits = [](TimeLimits& l) { l.traceroute = 1s; }},
  });
}

TEST(OperationsTest, TokensAndAccount) {
  RunCases({
      {.name = "send token stores it first and reports",
       .methods = R"({"SetAuth": {"code": "AUTH_SET_TOKEN_FAILED"}})",
       .act =
           [](Connected& c) { c.client->SendToken("user-1", "tok-new", "refresh-9", "premium"); },
       .want = {Info("sending token to controller", 3001, "AUTHSETTOKENFAILED")},
       .check = [](Connected& c) { EXPECT_EQ(c.client->AccessToken(), "tok-new"); }},
      {.name = "get token",
       .act = [](Connected& c) { c.client->GetToken(); },
       .want = {Canonical(R"({"type":"gettoken","code":1,"token":"dev-access-token","result":1,
                    "resultMsg":"SUCCESS"})")}},
      {.name = "get token past its deadline",
       .methods = R"({"GetToken": {"delayMs": 5000}})",
       .act = [](Connected& c) { c.client->GetToken(); },
       .want = {ControllerError(50007, "getToken deadline exceeded (1)")},
       .limits = [](TimeLimits& l) { l.getToken = 1s; }},
      {.name = "logout clears the token and tells the application",
       .act = [](Connected& c) { c.client->Logout(); },
       .want = {"host:Logout"},
       .check = [](Connected& c) { EXPECT_EQ(c.client->AccessToken(), ""); }},
      {.name = "logout refused keeps the token and still tells the application",
       .methods = R"({"Logout": {"code": "ERROR_LOGOUT_FAILED"}})",
       .act = [](Connected& c) { c.client->Logout(); },
       .want = {"host:Logout"},
       .check = [](Connected& c) { EXPECT_EQ(c.client->AccessToken(), "dev-access-token"); }},
      {.name = "logout without an answer does not tell the application",
       .methods = R"({"Logout": {"status": {"code": "UNAVAILABLE"}}})",
       .act = [](Connected& c) { c.client->Logout(); },
       .want = {ControllerError(500018, "logout - gRPC Server unavailable")}},
      {.name = "account type emits nothing",
       .act = [](Connected& c) { c.client->SetAccountType("premium"); },
       .want = {},
       .check =
           [](Connected& c) {
             EXPECT_TRUE(
                 c.lqnc->WaitForOutput(R"(rpc SetAccountType request {AccountType: "premium"})"));
           }},
  });
}

TEST(OperationsTest, InstalledGames) {
  RunCases({
      {.name = "load installed games",
       .methods = std::string(R"({"LoadInstalledGames": {"response": )") + kInstalledApps + "}}",
       .act = [](Connected& c) { c.client->LoadInstalledGames(); },
       .want = {Info("LoadInstalledGames", 1, "SUCCESS"), InstalledGamesEvent()}},
      {.name = "load installed games refused",
       .methods = R"({"LoadInstalledGames": {"code": "LOAD_INSTALLED_GAME_REQUIRED_AUTH"}})",
       .act = [](Connected& c) { c.client->LoadInstalledGames(); },
       .want = {Info("LoadInstalledGames", 10000, "LOADINSTALLEDGAMEREQUIREDAUTH")}},
      {.name = "forced load past its deadline",
       .methods = R"({"LoadInstalledGames": {"delayMs": 5000}})",
       .act = [](Connected& c) { c.client->ForceLoadInstalledGames(); },
       .want = {ControllerError(50007, "forceLoadInstalledGames deadline exceeded (1)")},
       .check =
           [](Connected& c) {
             EXPECT_TRUE(c.lqnc->WaitForOutput(
                 R"(rpc LoadInstalledGames request {DeviceID: "lqnc-dev-0001" Force: true})"));
           },
       .limits = [](TimeLimits& l) { l.forceLoadInstalledGames = 1s; }},
      {.name = "game search",
       .methods = R"({"SearchForGames": {"response": {"GameSearchResults": [
                     {"ExecutableFound": "/g/a.exe", "PossibleInstalledApps": [{"AppMetaID": "app-5"}]}]}}})",
       .act = [](Connected& c) { c.client->SearchForGame("dev-2", "/g"); },
       .want = {Canonical(
           R"({"type":"gamesearchresult","searchResult":[{"ExecutableFound":"/g/a.exe",
                    "PossibleInstalledApps":[)" +
           App("app-5", "", "") + "]}]}")},
       .check =
           [](Connected& c) {
             EXPECT_TRUE(c.lqnc->WaitForOutput(
                 R"(rpc SearchForGames request {DeviceID: "dev-2" SearchPath: "/g"})"));
           }},
      {.name = "game search cancelled by the user",
       .methods = R"({"SearchForGames": {"code": "USER_CANCEL_SEARCH_FOR_GAMES"}})",
       .act = [](Connected& c) { c.client->SearchForGame("dev-2", "/g"); },
       .want = {}},
      {.name = "cancel search past its deadline",
       .methods = R"({"CancelSearchForGames": {"delayMs": 5000}})",
       .act = [](Connected& c) { c.client->CancelSearchForGame("dev-2"); },
       .want = {ControllerError(50007, "cancelSearchForGame deadline exceeded (1)")},
       .limits = [](TimeLimits& l) { l.cancelSearchForGame = 1s; }},
      {.name = "auto start and auto hook",
       .methods = R"({"SetAppDefaultAutoHookConfig": {"code": 20001}})",
       .act =
           [](Connected& c) {
             c.client->SetAppAutoStart("app-1", "cfg-1", "https://cdn.example/1.jpg", "Skyline",
                                       true);
             c.journal.WaitFor(1);
             c.client->SetAppDefaultAutoHookConfig("app-1", "cfg-1", true);
           },
       .want = {Info("AutoStart", 1, "SUCCESS"),
                Info("AutoHook", 20001, "SETAPPDEFAULTAUTOHOOKINSTALLEDAPPNOTFOUND")},
       .check =
           [](Connected& c) {
             EXPECT_TRUE(c.lqnc->WaitForOutput(
                 R"(rpc SetAppAutoStart request {InstalledApp { AppMetaID: "app-1" ConfigID: "cfg-1" AppMetaCoverURL: "https://cdn.example/1.jpg" Name: "Skyline" AllowAutoStart: true }})"));
           }},
  });
}

TEST(OperationsTest, UpdatesAndSettings) {
  RunCases({
      {.name = "update check",
       .methods = R"({"CheckForUpdate": {"response": {"Update": "OPTIONAL_UPDATE_AVAILABLE",
                     "NewVersion": "3.9.0", "ReleaseNotes": "<b>faster</b>", "DownloadURL": "https://d.example/x"}}})",
       .act = [](Connected& c) { c.client->CheckForUpdate(); },
       .want = {Canonical(R"({"type":"updateresult","ResponseCode":1,"VersionState":2,
                    "NewVersion":"3.9.0","ReleaseNotes":"<b>faster</b>",
                    "DownloadUrl":"https://d.example/x","result":1,"resultMsg":"SUCCESS"})")}},
      {.name = "local settings read",
       .act = [](Connected& c) { c.client->GetLocalSettings(); },
       .want = {"host:BeforeLocalSettings",
                Canonical(
                    R"({"type":"localsettings","operation":"get","ResponseCode":1,"Settings":)" +
                    Settings(false, 30, "en", 18080) + R"(,"result":1,"resultMsg":"SUCCESS"})")}},
      {.name = "local settings written with only three fields",
       .act = [](Connected& c) { c.client->SetLocalSettings(true, 30, "de"); },
       .want = {"host:BeforeLocalSettings",
                Canonical(
                    R"({"type":"localsettings","operation":"set","ResponseCode":1,"Settings":)" +
                    Settings(true, 30, "de", 18080) + R"(,"result":1,"resultMsg":"SUCCESS"})")},
       .check =
           [](Connected& c) {
             EXPECT_TRUE(c.lqnc->WaitForOutput(
                 R"(rpc SetLocalSettings request {DeviceID: "lqnc-dev-0001" Settings { StartWithWindows: true UIAcknowledgeTimeOutSec: 30 ReferLanguage: "de" }})"));
           }},
      {.name = "local settings refused without settings",
       .methods =
           R"({"SetLocalSettings": {"code": "SAVE_LOCAL_SETTINGS_FAILED", "response": {"Settings": null}}})",
       .act = [](Connected& c) { c.client->SetLocalSettings(false, -1, ""); },
       .want = {"host:BeforeLocalSettings",
                Canonical(R"({"type":"localsettings","operation":"set","ResponseCode":18000,
                    "Settings":null,"result":18000,"resultMsg":"SAVELOCALSETTINGSFAILED"})")}},
      {.name = "language, answered with a refusal, still switches",
       .methods = R"({"SetLanguage": {"code": "INVALID_REQUEST"}})",
       .act = [](Connected& c) { c.client->SetLanguage("de"); },
       .want = {"host:SetLanguage(de)"},
       .check =
           [](Connected& c) {
             EXPECT_TRUE(c.lqnc->WaitForOutput(R"(rpc SetLanguage request {ReferLanguage: "de"})"));
           }},
      {.name = "language without an answer does not switch",
       .methods = R"({"SetLanguage": {"delayMs": 5000}})",
       .act = [](Connected& c) { c.client->SetLanguage("de"); },
       .want = {ControllerError(50007, "setLanguage deadline exceeded (1)")},
       .limits = [](TimeLimits& l) { l.setLanguage = 1s; }},
      {.name = "DSCP read and written",
       .act =
           [](Connected& c) {
             c.client->SetDSCP(10);
             c.journal.WaitFor(1);
             c.client->GetDSCP();
           },
       .want = {Canonical(
                    R"({"type":"SetDSCP","value":null,"code":1,"result":1,"resultMsg":"SUCCESS"})"),
                Canonical(
                    R"({"type":"GetDSCP","value":10,"code":1,"result":1,"resultMsg":"SUCCESS"})")}},
      {.name = "DSCP not supported",
       .methods = R"({"GetDSCP": {"code": "DSCP_NOT_SUPPORT", "response": {"DSCPValue": 0}}})",
       .act = [](Connected& c) { c.client->GetDSCP(); },
       .want = {Canonical(R"({"type":"GetDSCP","value":0,"code":19101,"result":19101,
                    "resultMsg":"DSCPNOTSUPPORT"})")}},
      {.name = "stats-only mode, toggles and proxy port emit nothing",
       .act =
           [](Connected& c) {
             c.client->SetStatsOnlyMode(true);
             c.client->ToggleAllAutoHook("dev-2", true);
             c.client->ToggleAutoDisconnect("dev-2", true);
             c.client->ToggleExcludeVPNTraffic("dev-2", true);
             c.client->SetProxyPort("dev-2", 18081);
           },
       .want = {},
       .check =
           [](Connected& c) {
             for (
                 const char* line :
                 {R"(rpc SetStatsOnlyMode request {Enabled: true})",
                  R"(rpc ToggleAllAutoHook request {DeviceID: "dev-2" AllAutoHook: true})",
                  R"(rpc ToggleAutoDisconnect request {DeviceID: "dev-2" AutoDisconnect: true})",
                  R"(rpc ToggleExcludeVPNTraffic request {DeviceID: "dev-2" ExcludeVPNTraffic: true})",
                  R"(rpc SetProxyPort request {DeviceID: "dev-2" ProxyPort: 18081})"}) {
               EXPECT_TRUE(c.lqnc->WaitForOutput(line)) << line;
             }
           }},
      {.name = "toggle past its deadline",
       .methods = R"({"ToggleExcludeVPNTraffic": {"delayMs": 5000}})",
       .act = [](Connected& c) { c.client->ToggleExcludeVPNTraffic("dev-2", false); },
       .want = {ControllerError(50007, "toggleExcludeVPNTraffic deadline exceeded (1)")},
       .limits = [](TimeLimits& l) { l.toggle = 1s; }},
      {.name = "proxy port when the controller is unavailable",
       .methods = R"({"SetProxyPort": {"status": {"code": "UNAVAILABLE"}}})",
       .act = [](Connected& c) { c.client->SetProxyPort("dev-2", 1); },
       .want = {ControllerError(500018, "setProxyPort - gRPC Server unavailable")}},
      {.name = "page log line",
       .act = [](Connected& c) { c.client->Log(3, "page says hi"); },
       .want = {},
       .check =
           [](Connected& c) {
             EXPECT_TRUE(c.lqnc->WaitForOutput(
                 R"(rpc Log request {LogCode: 3 LogMessage: "page says hi"})"));
           }},
      {.name = "page log line failing is logged",
       .methods = R"({"Log": {"status": {"code": "INTERNAL"}}})",
       .act = [](Connected& c) { c.client->Log(3, "x"); },
       .want = {},
       .check = [](Connected& c) { EXPECT_EQ(c.LogCount("log request failed"), 1u); }},
  });
}

}  // namespace
}  // namespace kestru::grpcclient::testing
