// The client against fake controllers served in this process: the
// connection, the events its answers become, and failed calls, without
// starting the development controller.

#include "launcher/internal/grpcclient/client.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "launcher/internal/logging/logger.h"

namespace kestru::grpcclient {
namespace {

namespace cg = controllergrpc;

// One controller: Init answers with `initStatus` (or SUCCESS and an
// identity); every other call it knows answers with `status` and `code`.
class FakeController final : public cg::ControllergRPCService::Service {
 public:
  grpc::Status initStatus = grpc::Status::OK;
  grpc::Status status = grpc::Status::OK;
  cg::ResponseCode code = cg::SUCCESS;

  grpc::Status Init(grpc::ServerContext*, const cg::InitRequest*,
                    cg::InitResponse* response) override {
    if (!initStatus.ok()) return initStatus;
    response->mutable_response()->set_code(cg::SUCCESS);
    response->mutable_appdata()->set_deviceid("device-7");
    response->mutable_appdata()->set_version("9.1");
    response->set_token("token-1");
    return grpc::Status::OK;
  }
  grpc::Status SetAppAutoStart(grpc::ServerContext*, const cg::SetAppAutoStartRequest*,
                               cg::SetAppAutoStartResponse* response) override {
    return answer(response);
  }
  grpc::Status SetStatsOnlyMode(grpc::ServerContext*, const cg::SetStatsOnlyModeRequest*,
                                cg::SetStatsOnlyModeResponse* response) override {
    return answer(response);
  }
  grpc::Status Logout(grpc::ServerContext*, const cg::LogoutRequest*,
                      cg::LogoutResponse* response) override {
    return answer(response);
  }
  grpc::Status GetHeartbeat(grpc::ServerContext*, const cg::GetHeartbeatRequest*,
                            cg::GetHeartbeatResponse* response) override {
    return answer(response);
  }

 private:
  template <typename Response>
  grpc::Status answer(Response* response) {
    if (status.ok()) response->mutable_response()->set_code(code);
    return status;
  }
};

// A controller on an in-process channel, no socket.
struct Served {
  FakeController service;
  std::unique_ptr<grpc::Server> server;

  Served() {
    grpc::ServerBuilder builder;
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
  }
  ~Served() { server->Shutdown(); }
  std::shared_ptr<grpc::Channel> Channel() {
    return server->InProcessChannel(grpc::ChannelArguments());
  }
};

// Page events as JSON text and host calls as "host:...", in arrival order.
class RecordingHost final : public Host {
 public:
  void Emit(json::Value event) override { add(event.Dump()); }
  void Logout() override { add("host:Logout"); }
  void BeforeLocalSettings() override { add("host:BeforeLocalSettings"); }
  void SetLanguage(const std::string& language) override { add("host:SetLanguage " + language); }

  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// A client whose ports lead to the controllers in `byPort`; the addresses it
// dials are recorded. Another user listens on the ports in `foreign`.
struct Fixture {
  std::map<int, Served*> byPort;
  std::set<int> foreign;
  std::vector<std::string> dialed;
  RecordingHost host;
  std::shared_ptr<logging::MemorySink> logs = std::make_shared<logging::MemorySink>();
  std::unique_ptr<Client> client;

  explicit Fixture(std::map<int, Served*> controllers, std::vector<int> configured = {},
                   std::set<int> others = {})
      : byPort(std::move(controllers)), foreign(std::move(others)) {
    client = std::make_unique<Client>(
        logging::Logger(logs, logging::Level::kDebug), host, "10.9.8.7", std::move(configured),
        TimeLimits{},
        [this](const std::string& address) {
          dialed.push_back(address);
          const int port = std::stoi(address.substr(address.rfind(':') + 1));
          return byPort.at(port)->Channel();
        },
        [this](int port) { return foreign.contains(port); });
  }
};

TEST(ClientTest, StartSkipsAPortWithoutAnswerAndKeepsTheIdentityOfTheOneThatAnswers) {
  Served silent, controller;
  silent.service.initStatus = grpc::Status(grpc::StatusCode::UNAVAILABLE, "no one here");
  Fixture f({{5, &silent}, {7, &controller}, {9, &controller}}, {7, 9, 5});
  const int asked[] = {5, 0, 5};

  const StartResult started = f.client->Start(asked);

  EXPECT_EQ(started.code, cg::SUCCESS);
  // Given ports first, then the configured ones, each once and positive.
  EXPECT_EQ(f.dialed, (std::vector<std::string>{"10.9.8.7:5", "10.9.8.7:7"}));
  EXPECT_EQ(f.client->Port(), 7);
  EXPECT_EQ(f.client->DeviceID(), "device-7");
  EXPECT_EQ(f.client->Version(), "9.1");
  EXPECT_EQ(f.client->AccessToken(), "token-1");
}

TEST(ClientTest, StartNeverDialsAPortOfAnotherUser) {
  struct Case {
    const char* name;
    std::vector<int> asked, configured;
    std::set<int> foreign;
    std::vector<std::string> wantDialed;
    std::int32_t wantCode;
    std::vector<std::string> wantSkipped;
  };
  const Case cases[] = {
      {"a configured port of another user, then an own one",
       {},
       {5, 7},
       {5},
       {"10.9.8.7:7"},
       cg::SUCCESS,
       {"5"}},
      {"the controller's own port is checked too",
       {5},
       {7},
       {5},
       {"10.9.8.7:7"},
       cg::SUCCESS,
       {"5"}},
      {"every port another user's",
       {5},
       {7},
       {5, 7},
       {},
       cg::CRITICAL_QUANDREL_ERROR_CODE_CONTROLLER_IS_NOT_RUNNING,
       {"5", "7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served impostor, controller;
    Fixture f({{5, &impostor}, {7, &controller}}, c.configured, c.foreign);
    EXPECT_EQ(f.client->Start(c.asked).code, c.wantCode);
    EXPECT_EQ(f.dialed, c.wantDialed);
    std::vector<std::string> skipped;
    for (const auto& r : f.logs->Find("port belongs to another user, skipped")) {
      const auto attr = [&](std::string_view key) {
        const auto* v = logging::AttrValue(r, key);
        return v ? *v : std::string("<missing>");
      };
      EXPECT_EQ(r.level, logging::Level::kWarn);
      EXPECT_EQ(attr("svc"), "grpc");
      skipped.push_back(attr("port"));
    }
    EXPECT_EQ(skipped, c.wantSkipped);
  }
}

TEST(ClientTest, StartWithoutAnyControllerSaysSoAndCallsFailFast) {
  Served silent;
  silent.service.initStatus = grpc::Status(grpc::StatusCode::UNAVAILABLE, "no one here");
  Fixture f({{5, &silent}});
  const int asked[] = {5};
  EXPECT_EQ(f.client->Start(asked).code, cg::CRITICAL_QUANDREL_ERROR_CODE_FAILED_TO_CONNECT_LQNC);
  EXPECT_FALSE(f.client->RPC());
  EXPECT_FALSE(f.client->LoadDevices().has_value());
  f.client->SetAppAutoStart("app", "cfg", "", "Game", true);
  f.client->WaitForTasks();
  EXPECT_TRUE(f.host.Entries().empty());
}

TEST(ClientTest, AnswersBecomeTheirEventsAndSilentCallsReportNothing) {
  struct Case {
    const char* name;
    std::function<void(Client&)> act;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"auto start",
       [](Client& c) { c.SetAppAutoStart("app", "cfg", "", "Game", true); },
       {R"({"msg":"AutoStart","result":1000,"resultMsg":"INVALIDREQUEST","type":"info"})"}},
      {"heartbeat",
       [](Client& c) { c.GetHeartBeat(); },
       {R"({"msg":"incoment heartbeat","result":1000,"resultMsg":"INVALIDREQUEST","type":"heartbeat"})"}},
      {"logout", [](Client& c) { c.Logout(); }, {"host:Logout"}},
      {"stats-only mode", [](Client& c) { c.SetStatsOnlyMode(true); }, {}},
  };
  Served controller;
  controller.service.code = cg::INVALID_REQUEST;
  Fixture f({{7, &controller}});
  const int asked[] = {7};
  ASSERT_EQ(f.client->Start(asked).code, cg::SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = f.host.Entries().size();
    c.act(*f.client);
    f.client->WaitForTasks();
    const auto entries = f.host.Entries();
    EXPECT_EQ(std::vector<std::string>(entries.begin() + static_cast<std::ptrdiff_t>(before),
                                       entries.end()),
              c.want);
  }
}

TEST(ClientTest, FailedCallsBecomeControllerErrorsByTheirStatus) {
  struct Case {
    grpc::StatusCode status;
    std::int32_t code;
  };
  const Case cases[] = {
      {grpc::StatusCode::UNAVAILABLE, cg::CRITICAL_QUANDREL_ERROR_CODE_FAILED_TO_CONNECT_LQNC},
      {grpc::StatusCode::INTERNAL, cg::CRITICAL_QUANDREL_ERROR_CODE_GRPC_UNHANDLED_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    Served controller;
    Fixture f({{7, &controller}});
    const int asked[] = {7};
    ASSERT_EQ(f.client->Start(asked).code, cg::SUCCESS);
    controller.service.status = grpc::Status(c.status, "broken");
    f.client->SetAppAutoStart("app", "cfg", "", "Game", true);
    f.client->WaitForTasks();
    const auto entries = f.host.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find(R"("type":"controllererror")"), std::string::npos) << entries[0];
    EXPECT_NE(entries[0].find("\"ErrorCode\":" + std::to_string(c.code)), std::string::npos)
        << entries[0];
  }
}

}  // namespace
}  // namespace kestru::grpcclient
