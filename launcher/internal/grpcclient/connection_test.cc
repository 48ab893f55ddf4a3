// Connecting (port order, refusals, slow, absent and dying controllers),
// identity, heartbeat, stop and exit, and the operations that answer their
// caller directly.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "launcher/internal/grpcclient/test_support.h"
#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::grpcclient::testing {
namespace {

using namespace std::chrono_literals;

const char kDefault[] = R"({"name": "plain"})";

std::string WithMethods(std::string_view methods) {
  return R"({"name": "test", "methods": )" + std::string(methods) + "}";
}

// The ports of the "grpc init" debug lines, in order.
std::vector<int> InitPorts(const logging::MemorySink& logs) {
  std::vector<int> ports;
  for (const logging::Record& r : logs.Find("grpc init")) {
    ports.push_back(std::atoi(logging::AttrValue(r, "port")->c_str()));
  }
  return ports;
}

// Established TCP connections of this network namespace that lead to
// `port` on the loopback address: the client's side of its channels.
int ConnectionsTo(int port) {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = remote.rfind(':');
      if (state == "01" && colon != std::string::npos &&
          std::stoi(remote.substr(colon + 1), nullptr, 16) == port) {
        ++count;
      }
    }
  }
  return count;
}

using testsupport::Eventually;

struct Bare {
  Journal journal;
  RecordingHost host{journal};
  std::shared_ptr<logging::MemorySink> logs = std::make_shared<logging::MemorySink>();
  Client client;
  Bare(std::vector<int> cfg_ports, TimeLimits limits = {})
      : client(logging::Logger(logs, logging::Level::kDebug), host, "127.0.0.1",
               std::move(cfg_ports), limits) {}
};

TEST(StartTest, NoPortAtAllFailsWithoutTrying) {
  Bare b({0, -1});
  const StartResult r = b.client.Start(std::vector<int>{});
  EXPECT_EQ(r.code, 500020);
  EXPECT_FALSE(r.settings);
  EXPECT_TRUE(InitPorts(*b.logs).empty());
  ASSERT_EQ(b.logs->Find("grpc start failed").size(), 1u);
  EXPECT_EQ(*logging::AttrValue(b.logs->Find("grpc start failed")[0], "result"),
            "CRITICAL_QUANDREL_ERROR_CODE_CONTROLLER_IS_NOT_RUNNING");
  EXPECT_EQ(b.client.RPC(), nullptr);
}

TEST(StartTest, TriesGivenPortsThenConfiguredOnesOnceEachSkippingNonPositive) {
  const int a = UnusedPort(), b_port = UnusedPort(), c = UnusedPort();
  Bare b({a, 0, b_port, -5, c});
  const StartResult r = b.client.Start(std::vector<int>{b_port, -1, b_port});
  EXPECT_EQ(r.code, 500018);  // nothing listens anywhere
  EXPECT_EQ(InitPorts(*b.logs), (std::vector<int>{b_port, a, c}));
  EXPECT_EQ(*logging::AttrValue(b.logs->Find("grpc start")[0], "ports"),
            "[" + std::to_string(b_port) + " " + std::to_string(a) + " " + std::to_string(c) + "]");
}

TEST(StartTest, ControllerThatNeverListensIsUnavailable) {
  auto silent = Lqnc::Start(R"({"name": "silent", "listen": false})");
  ASSERT_TRUE(silent);
  Bare b({UnusedPort()});
  EXPECT_EQ(b.client.Start(std::vector<int>{}).code, 500018);
  EXPECT_EQ(b.client.RPC(), nullptr);
}

TEST(StartTest, RefusalStopsTheSearchAndIsKeptAsLastError) {
  auto refusing = Lqnc::Start(WithMethods(R"({"Init": {"code": "AUTH_TOKEN_INVALID"}})"));
  auto healthy = Lqnc::Start(kDefault);
  ASSERT_TRUE(refusing && healthy);
  Bare b({healthy->port()});
  const StartResult r = b.client.Start(std::vector<int>{refusing->port()});
  EXPECT_EQ(r.code, 3000);
  EXPECT_EQ(InitPorts(*b.logs), (std::vector<int>{refusing->port()}));
  EXPECT_EQ(b.client.LastError(), "The GRPC server responded with error code AUTH_TOKEN_INVALID");
  EXPECT_EQ(b.client.DeviceID(), "");
  EXPECT_EQ(b.client.RPC(), nullptr);
}

TEST(StartTest, SlowDyingOrFailingControllersAreSkippedForTheNextPort) {
  const struct {
    const char* name;
    const char* init;
    std::int32_t firstCode;
  } cases[] = {
      {"too slow", R"({"Init": {"delayMs": 5000}})", 50007},
      {"dies during Init", R"({"Init": {"delayMs": 100, "exit": 4}})", 500018},
      {"other status", R"({"Init": {"status": {"code": "UNIMPLEMENTED"}}})", 500019},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = Lqnc::Start(WithMethods(c.init));
    auto good = Lqnc::Start(kDefault);
    ASSERT_TRUE(bad && good);
    TimeLimits limits;
    limits.init = 1s;
    {
      // Alone, the bad controller gives its code.
      Bare alone({}, limits);
      EXPECT_EQ(alone.client.Start(std::vector<int>{bad->port()}).code, c.firstCode);
    }
    if (std::string_view(c.name) == "dies during Init") bad = Lqnc::Start(WithMethods(c.init));
    Bare b({good->port()}, limits);
    const StartResult r = b.client.Start(std::vector<int>{bad->port()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(b.client.Port(), good->port());
  }
}

TEST(StartTest, KeepsTheIdentityAndReturnsTheSettings) {
  auto lqnc = Lqnc::Start(WithMethods(R"({"Init": {"response": {
      "AppData": {"DeviceID": "dev-42", "Tenant": "t-1", "Version": "9.9", "LogLevel": 2, "LogFileDir": "/var/l"},
      "Token": "tok-1",
      "ServerNotice": {"ID": "n-1", "Header": "Hello"},
      "Settings": {"ReferLanguage": "fr", "UIAcknowledgeTimeOutSec": 12}}}})"));
  ASSERT_TRUE(lqnc);
  Bare b({});
  const StartResult r = b.client.Start(std::vector<int>{lqnc->port()});
  ASSERT_EQ(r.code, 1);
  ASSERT_TRUE(r.settings);
  EXPECT_EQ(r.settings->referlanguage(), "fr");
  EXPECT_EQ(r.settings->uiacknowledgetimeoutsec(), 12);
  EXPECT_EQ(b.client.DeviceID(), "dev-42");
  EXPECT_EQ(b.client.TenantID(), "t-1");
  EXPECT_EQ(b.client.Version(), "9.9");
  EXPECT_EQ(b.client.LogLevel(), 2);
  EXPECT_EQ(b.client.LogFileDir(), "/var/l");
  EXPECT_EQ(b.client.AccessToken(), "tok-1");
  EXPECT_NE(b.client.RPC(), nullptr);
  ASSERT_EQ(b.logs->Find("grpc connected").size(), 1u);
  EXPECT_EQ(*logging::AttrValue(b.logs->Find("grpc connected")[0], "version"), "9.9");

  b.client.GetInitServerNotice();
  EXPECT_EQ(b.journal.Entries(),
            (std::vector<std::string>{Canonical(R"({"type":"servernotification","Data":{"ID":"n-1",
                "Type":"","TypeText":"","Header":"Hello","Body":"","Action":""}})")}));
}

TEST(StartTest, ALaterStartReplacesConnectionAndIdentity) {
  auto first = Lqnc::Start(WithMethods(R"({"Init": {"response": {"AppData": {"DeviceID": "one"},
      "ServerNotice": {"ID": "n"}}}})"));
  auto second = Lqnc::Start(WithMethods(R"({"Init": {"response": {"AppData": {"DeviceID": "two"},
      "ServerNotice": null}}})"));
  ASSERT_TRUE(first && second);
  Bare b({});
  ASSERT_EQ(b.client.Start(std::vector<int>{first->port()}).code, 1);
  ASSERT_EQ(b.client.Start(std::vector<int>{second->port()}).code, 1);
  EXPECT_EQ(b.client.DeviceID(), "two");
  EXPECT_EQ(b.client.Port(), second->port());
  // The second Init had no notice: nothing to show, only a log line.
  b.client.GetInitServerNotice();
  EXPECT_TRUE(b.journal.Entries().empty());
  EXPECT_EQ(b.logs->Find("ServerNotice was null in the Init response").size(), 1u);
  EXPECT_TRUE(b.client.SendHeartbeat());
  EXPECT_TRUE(second->WaitForOutput("rpc GetHeartbeat"));
}

// A later Start closes the channel it replaces: the streams open on it end,
// so the notification stream can be opened again on the new connection.
TEST(StartTest, ALaterStartClosesTheReplacedChannelAndItsStreams) {
  auto first = Lqnc::Start(kDefault);
  auto second = Lqnc::Start(kDefault);
  ASSERT_TRUE(first && second);
  Bare b({});
  ASSERT_EQ(b.client.Start(std::vector<int>{first->port()}).code, 1);
  b.client.GetNotifications();
  ASSERT_TRUE(first->WaitForOutput("rpc StreamNotification"));
  ASSERT_EQ(ConnectionsTo(first->port()), 1);

  ASSERT_EQ(b.client.Start(std::vector<int>{second->port()}).code, 1);
  EXPECT_TRUE(Eventually([&] { return b.logs->Find("notification stream ended").size() == 1; }));
  EXPECT_TRUE(Eventually([&] { return ConnectionsTo(first->port()) == 0; }));
  EXPECT_TRUE(b.logs->Find("notification stream failed").empty());

  b.client.GetNotifications();
  EXPECT_TRUE(second->WaitForOutput("rpc StreamNotification"));
  EXPECT_TRUE(b.logs->Find("notification stream already running").empty());
  b.client.Stop(/*exit=*/false);
}

TEST(NotInitialisedTest, OperationsDoNothingOrReturnTheError) {
  auto c = Connected::Unstarted();
  Client& client = *c->client;
  client.LaunchGame({});
  client.GetNotifications();
  client.StreamWindowedStats(1);
  client.StreamUpdate();
  client.GetHeartBeat();
  client.GetInitServerNotice();
  EXPECT_FALSE(client.SendHeartbeat());
  EXPECT_EQ(client.ResetCachePath().error().Text(), "gRPC Client has not been initialised");
  EXPECT_EQ(client.GetTokenAsync(1).error().Text(), "gRPC Client has not been initialised");
  EXPECT_EQ(client.LoadDevices().error().Text(), "gRPC Client has not been initialised");
  EXPECT_EQ(client.CancelUpdate().error().Text(), "gRPC Client has not been initialised");
  EXPECT_EQ(client.UploadLogFile("u", "n", "p", "t").error().Text(),
            "gRPC Client has not been initialised");
  client.WaitForTasks();
  EXPECT_TRUE(c->journal.Entries().empty());
  EXPECT_EQ(c->LogCount("gRPC Client has not been initialised!"), 12u);
}

TEST(HeartbeatTest, AnswersRefusalsAndDeadlines) {
  TimeLimits limits;  // the heartbeat's own one-second limit
  {
    auto c = Connected::To(
        WithMethods(R"({"GetHeartbeat": [{}, {"code": "ERROR"}, {"delayMs": 4000}]})"), limits);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->client->SendHeartbeat());
    EXPECT_FALSE(c->client->SendHeartbeat());
    EXPECT_FALSE(c->client->SendHeartbeat());
    EXPECT_EQ(
        c->journal.Entries(),
        (std::vector<std::string>{Canonical(R"j({"type":"controllererror","data":{"ErrorCode":50007,
                  "ErrorMessage":"sendHeartBeat deadline exceeded (1)"}})j")}));
  }
  {
    auto c = Connected::To(WithMethods(R"({"GetHeartbeat": [{"code": 5004}, {"delayMs": 4000}]})"),
                           limits);
    ASSERT_TRUE(c);
    c->client->GetHeartBeat();
    ASSERT_TRUE(c->journal.WaitFor(1));
    c->client->GetHeartBeat();
    ASSERT_TRUE(c->journal.WaitFor(2));
    EXPECT_EQ(c->journal.Entries(),
              (std::vector<std::string>{
                  Canonical(R"({"type":"heartbeat","msg":"incoment heartbeat","result":5004,
                      "resultMsg":"ERRORNOTCRITICALUNHANDLEDERROR"})"),
                  Canonical(R"j({"type":"controllererror","data":{"ErrorCode":200000,
                      "ErrorMessage":"getHeartBeat deadline exceeded (1)"}})j")}));
  }
}

TEST(StopTest, TellsTheControllerToExitThenFailsEveryLaterCall) {
  auto c = Connected::To(kDefault);
  ASSERT_TRUE(c);
  c->client->GetNotifications();
  ASSERT_TRUE(c->lqnc->WaitForOutput("rpc StreamNotification"));
  c->client->Stop(/*exit=*/true);
  EXPECT_EQ(c->lqnc->WaitExit(), 0);
  EXPECT_EQ(c->LogCount("notification stream ended"), 1u);
  EXPECT_EQ(c->LogCount("exit request failed"), 0u);

  c->client->GetToken();
  c->client->WaitForTasks();
  const auto entries = c->journal.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], Canonical(R"({"type":"info","msg":"Streamed windowed stats sopped",
      "result":1,"resultMsg":"SUCCESS"})"));
  EXPECT_EQ(entries[1], Canonical(R"j({"type":"controllererror","data":{"ErrorCode":500019,
      "ErrorMessage":"getToken gRPC received error: (rpc error: code = Canceled desc = CANCELLED)"}})j"));
}

// Stop without exit leaves the controller running but closes the channel;
// calls after it fail on the client's side without reconnecting.
TEST(StopTest, ClosesTheChannelAndLaterCallsDoNotReopenIt) {
  auto c = Connected::To(kDefault);
  ASSERT_TRUE(c);
  c->client->GetNotifications();
  ASSERT_TRUE(c->lqnc->WaitForOutput("rpc StreamNotification"));
  ASSERT_EQ(ConnectionsTo(c->lqnc->port()), 1);
  c->client->Stop(/*exit=*/false);
  EXPECT_TRUE(Eventually([&] { return ConnectionsTo(c->lqnc->port()) == 0; }));

  c->journal.Clear();
  EXPECT_FALSE(c->client->SendHeartbeat());
  c->client->GetNotifications();
  c->client->WaitForTasks();
  EXPECT_EQ(ConnectionsTo(c->lqnc->port()), 0);
  EXPECT_EQ(c->journal.Entries(),
            (std::vector<std::string>{Canonical(R"j({"type":"controllererror","data":{
                "ErrorCode":500019,"ErrorMessage":
                "sendHeartBeat gRPC received error: (rpc error: code = Canceled desc = CANCELLED)"}})j")}));
  EXPECT_EQ(c->LogCount("notification stream ended"), 2u);
}

// A host whose first "heartbeat" event holds its caller until released, so
// a call can be caught half-way through reporting its answer.
class HoldingHost : public RecordingHost {
 public:
  using RecordingHost::RecordingHost;
  void Emit(json::Value event) override {
    if (event.Dump().find(R"("type":"heartbeat")") != std::string::npos) {
      std::unique_lock lock(mu_);
      inside_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      inside_ = false;
    }
    RecordingHost::Emit(std::move(event));
  }
  bool WaitInside() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return inside_; });
  }
  bool Inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool inside_ = false, released_ = false;
};

// Once Stop returns, no call of the client is still talking to the host:
// the host (the application) may be taken apart right after.
TEST(StopTest, ReturnsOnlyAfterRunningCallsHaveFinishedWithTheHost) {
  auto lqnc = Lqnc::Start(kDefault);
  ASSERT_TRUE(lqnc);
  Journal journal;
  HoldingHost host(journal);
  auto logs = std::make_shared<logging::MemorySink>();
  Client client(logging::Logger(logs, logging::Level::kDebug), host, "127.0.0.1", {});
  const int port = lqnc->port();
  ASSERT_EQ(client.Start(std::span<const int>(&port, 1)).code, controllergrpc::SUCCESS);

  client.GetHeartBeat();
  ASSERT_TRUE(host.WaitInside());
  std::atomic<bool> returned{false};
  bool hostBusyWhenReturned = true;
  std::thread stopper([&] {
    client.Stop(/*exit=*/false);
    hostBusyWhenReturned = host.Inside();
    returned = true;
  });
  // Give a wrong implementation every chance to return early.
  Eventually([&] { return returned.load(); }, 500ms, 10ms);
  host.Release();
  stopper.join();
  EXPECT_FALSE(hostBusyWhenReturned) << "Stop returned while a call was still in the host";
}

TEST(StopTest, ExitInTheBackgroundAndAFailedExitIsLogged) {
  auto c = Connected::To(kDefault);
  ASSERT_TRUE(c);
  c->client->Exit();
  EXPECT_EQ(c->lqnc->WaitExit(), 0);
  c->client->WaitForTasks();
  EXPECT_EQ(c->LogCount("exit request failed"), 0u);
  // The controller is gone now.
  c->client->Exit();
  c->client->WaitForTasks();
  EXPECT_EQ(c->LogCount("exit request failed"), 1u);
  EXPECT_TRUE(c->journal.Entries().empty());
}

TEST(DirectAnswersTest, ResetCachePathReturnsItsResult) {
  auto c = Connected::To(
      WithMethods(R"({"ResetCachePath": [{}, {"code": 1000}, {"status": {"code": "INTERNAL"}}]})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->client->ResetCachePath()->Dump(), R"({"result":1,"resultMsg":"SUCCESS"})");
  EXPECT_EQ(c->client->ResetCachePath()->Dump(), R"({"result":1000,"resultMsg":"INVALIDREQUEST"})");
  const auto failed = c->client->ResetCachePath();
  ASSERT_FALSE(failed);
  EXPECT_EQ(*failed.error().status(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(c->LogCount("grpc call failed"), 1u);
  EXPECT_EQ(c->LogCount("resetCachePath"), 2u);
  EXPECT_TRUE(c->journal.Entries().empty());
}

TEST(DirectAnswersTest, TokenOnTheCallersThreadWithItsOwnDeadline) {
  auto c = Connected::To(WithMethods(R"({"GetToken": [{}, {"delayMs": 4000}]})"));
  ASSERT_TRUE(c);
  const auto token = c->client->GetTokenAsync(0);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->ToJson().Dump(),
            R"({"EventType":27,"ResponseCode":1,"Token":"dev-access-token"})");
  const auto slow = c->client->GetTokenAsync(1);
  ASSERT_FALSE(slow);
  EXPECT_EQ(*slow.error().status(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(c->journal.Entries().empty());
  EXPECT_EQ(c->LogCount("grpc call failed"), 0u);
}

TEST(DirectAnswersTest, DevicesAndCancelUpdateReturnOnlyTheError) {
  auto c = Connected::To(
      WithMethods(R"({"LoadConnectedDevice": [{"code": 8000}, {"status": {"code": "UNAVAILABLE"}}],
      "CancelUpdate": {"code": "ERROR"}})"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->client->LoadDevices());
  const auto failed = c->client->LoadDevices();
  ASSERT_FALSE(failed);
  EXPECT_EQ(*failed.error().status(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(c->LogCount("grpc call failed"), 1u);
  EXPECT_TRUE(c->client->CancelUpdate());
  EXPECT_TRUE(c->journal.Entries().empty());
}

TEST(DirectAnswersTest, LogUploadPassesCredentialsThroughWithoutLoggingThem) {
  auto c = Connected::To(WithMethods(
      R"({"UploadLogFile": [{}, {"status": {"code": "INTERNAL", "message": "disk"}}]})"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->client->UploadLogFile("https://up.example/l", "support-user", "s3cret-pass", "tok-up"));
  EXPECT_EQ(c->journal.Entries(),
            (std::vector<std::string>{Canonical(R"({"type":"UploadLogFile","code":1,
                "FileNameUploaded":"lqnc-lqnc-dev-0001-logs.zip","result":1,"resultMsg":"SUCCESS"})")}));
  EXPECT_TRUE(c->lqnc->WaitForOutput(
      R"(rpc UploadLogFile request {URL: "https://up.example/l" Username: "support-user")"));
  const auto failed =
      c->client->UploadLogFile("https://up.example/l", "support-user", "s3cret-pass", "tok-up");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "rpc error: code = Internal desc = disk");

  c->client->SendToken("u", "tok-secret", "refresh-secret", "free");
  ASSERT_TRUE(c->journal.WaitFor(2));
  for (const logging::Record& r : c->logs->Records()) {
    std::string line = r.message;
    for (const logging::Attr& a : r.attrs) line += " " + a.key + "=" + a.value;
    for (const char* secret :
         {"s3cret-pass", "tok-up", "tok-secret", "refresh-secret", "dev-access-token"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace kestru::grpcclient::testing
