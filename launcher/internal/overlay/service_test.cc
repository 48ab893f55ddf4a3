#include "launcher/internal/overlay/service.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::overlay {
namespace {

namespace cg = ::controllergrpc;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A controller that streams one window every 20 ms for whatever session is
// asked, and remembers which streams are open.
class FakeController final : public cg::ControllergRPCService::Service {
 public:
  grpc::Status StreamWindowedStats(grpc::ServerContext* context,
                                   const cg::WindowedStatsRequest* request,
                                   grpc::ServerWriter<cg::WindowedStatsResponse>* writer) override {
    const std::string id = request->gamesessionid();
    Change([&] {
      ++opened_[id];
      ++open_[id];
    });
    for (std::int64_t t = 1000; !context->IsCancelled(); ++t) {
      cg::WindowedStatsResponse w;
      w.mutable_response()->set_code(cg::SUCCESS);
      auto* m = w.add_metrics();
      m->mutable_timestamp()->set_seconds(t);
      m->mutable_kestru()->set_rtt(31);
      m->mutable_kestru()->set_class_("normal");
      m->set_chains(R"("fra-1" "ams-2")");
      w.mutable_totals()->set_kestrumeanrtt(31);
      if (!writer->Write(w)) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    Change([&] { --open_[id]; });
    return grpc::Status::OK;
  }

  grpc::Status GameSessionCounters(grpc::ServerContext*, const cg::GameSessionCountersRequest*,
                                   cg::GameSessionCountersResponse* response) override {
    response->mutable_response()->set_code(cg::SUCCESS);
    response->mutable_totals()->set_inoctets(4096);
    response->mutable_totals()->set_outoctets(1024);
    return grpc::Status::OK;
  }

  // Waits until `check` holds over (opened, open) counts per session.
  bool WaitUntil(
      const std::function<bool(std::map<std::string, int>&, std::map<std::string, int>&)>& check) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return check(opened_, open_); });
  }

 private:
  template <typename F>
  void Change(F f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> opened_;
  std::map<std::string, int> open_;
};

class Controller {
 public:
  Controller() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    stub_ = cg::ControllergRPCService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  }
  ~Controller() { server_->Shutdown(std::chrono::system_clock::now() + milliseconds(500)); }

  std::shared_ptr<cg::ControllergRPCService::StubInterface> stub() const { return stub_; }
  FakeController& fake() { return service_; }

 private:
  FakeController service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<cg::ControllergRPCService::Stub> stub_;
};

std::size_t Append(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

nlohmann::json FetchSnapshot(int port) {
  std::string body;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/snapshot";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return nullptr;
  return nlohmann::json::parse(body);
}

// Polls the feed until `check` holds for the current snapshot.
bool WaitForSnapshot(int port, const std::function<bool(const nlohmann::json&)>& check) {
  return testsupport::Eventually(
      [&] {
        const auto s = FetchSnapshot(port);
        return !s.is_null() && check(s);
      },
      milliseconds(10'000), milliseconds(20));
}

bool Eventually(const std::function<bool()>& check) {
  return testsupport::Eventually(check, std::chrono::seconds(10));
}

class OverlayServiceTest : public ::testing::Test {
 protected:
  void Start(StubAccessor rpc, std::vector<int> ports = {0}) {
    service_ = std::make_unique<Service>(
        lifetime_.context(),
        logging::Logger(sink_, logging::Level::kDebug).With({{"svc", "overlay"}}), "quandrel/1.0.0",
        std::move(rpc));
    feed::controller::RunOptions options;
    options.minBackoff = milliseconds(20);
    options.maxBackoff = milliseconds(100);
    options.countersInterval = milliseconds(50);
    service_->SetRunOptions(options);
    serve_ = std::thread([this, ports] { service_->Serve(ports); });
  }
  int Port() {
    int port = 0;
    Eventually([&] {
      const auto found = sink_->Find("overlay feed listening");
      if (found.empty()) return false;
      port = std::stoi(*logging::AttrValue(found[0], "port"));
      return true;
    });
    return port;
  }
  // Ends serving and joins the service's tasks.
  void Stop() {
    lifetime_.Cancel();
    if (serve_.joinable()) serve_.join();
    service_.reset();
  }
  void TearDown() override { Stop(); }
  bool Logged(std::string_view message, std::string_view key, std::string_view value) {
    for (const auto& r : sink_->Find(message)) {
      if (const auto* v = logging::AttrValue(r, key); v && *v == value) return true;
    }
    return false;
  }

  // Outlives the service, whose tasks call into it until they are joined.
  Controller controller_;
  std::shared_ptr<logging::MemorySink> sink_ = std::make_shared<logging::MemorySink>();
  ctx::Scope lifetime_{ctx::Context::Background()};
  std::unique_ptr<Service> service_;
  std::thread serve_;
};

TEST_F(OverlayServiceTest, StartsTheIdleFeedAtSequenceTwo) {
  Start(nullptr);
  const int port = Port();
  ASSERT_NE(port, 0);
  const auto s = FetchSnapshot(port);
  EXPECT_EQ(s["seq"], 2);
  EXPECT_EQ(s["state"], "idle");
  EXPECT_TRUE(Logged("overlay feed listening", "addr", "127.0.0.1"));
}

TEST_F(OverlayServiceTest, OneStatisticsTaskPerSession) {
  Start([&] { return controller_.stub(); });
  const int port = Port();
  auto& fake = controller_.fake();

  service_->SessionStarted("A", "");
  ASSERT_TRUE(fake.WaitUntil([](auto& opened, auto&) { return opened["A"] == 1; }));
  ASSERT_TRUE(WaitForSnapshot(port, [](const nlohmann::json& s) {
    return s["state"] == "active" && s["session"]["id"] == "A" && !s["totals"].is_null();
  }));
  const auto active = FetchSnapshot(port);
  EXPECT_EQ(active["paths"][0]["nodes"], nlohmann::json({"fra-1", "ams-2"}));
  EXPECT_EQ(active["totals"]["inBytes"], 4096);
  EXPECT_TRUE(Logged("overlay stats stream starting", "gsid", "A"));

  // The name arrives later: the same task keeps running.
  service_->SessionStarted("A", "Skyline Arena");
  ASSERT_TRUE(WaitForSnapshot(
      port, [](const nlohmann::json& s) { return s["session"]["game"] == "Skyline Arena"; }));
  EXPECT_TRUE(
      fake.WaitUntil([](auto& opened, auto& open) { return opened["A"] == 1 && open["A"] == 1; }));

  // Another session replaces the task.
  service_->SessionStarted("B", "Harbor");
  EXPECT_TRUE(fake.WaitUntil([](auto& opened, auto& open) {
    return open["A"] == 0 && opened["B"] == 1 && open["B"] == 1;
  }));
  EXPECT_TRUE(WaitForSnapshot(port, [](const nlohmann::json& s) {
    return s["session"]["id"] == "B" && s["state"] == "active";
  }));

  service_->SessionStopped("A");  // not the running one
  EXPECT_EQ(service_->RunningSession(), "B");
  service_->SessionStopped("B");
  EXPECT_EQ(service_->RunningSession(), "");
  EXPECT_TRUE(fake.WaitUntil([](auto&, auto& open) { return open["B"] == 0; }));
  EXPECT_TRUE(Logged("overlay stats stream stopped", "gsid", "B"));
  const auto idle = FetchSnapshot(port);
  EXPECT_EQ(idle["state"], "idle");
  EXPECT_TRUE(idle["session"].is_null());
}

TEST_F(OverlayServiceTest, NotificationsStartAndStopTheTask) {
  Start([&] { return controller_.stub(); });
  cg::StreamNotificationResponse detected;
  detected.mutable_response()->set_code(cg::SUCCESS);
  detected.set_type(cg::AUTO_DETECTION_STARTED);
  detected.mutable_autodetectiondata()->set_gamesessionid("auto-7");
  detected.mutable_autodetectiondata()->set_name("Drift Legends");
  service_->Notification(detected);
  EXPECT_EQ(service_->RunningSession(), "auto-7");
  EXPECT_TRUE(
      controller_.fake().WaitUntil([](auto& opened, auto&) { return opened["auto-7"] == 1; }));

  cg::StreamNotificationResponse stopped;
  stopped.mutable_response()->set_code(cg::SUCCESS);
  stopped.set_type(cg::GAME_SESSION_STOPPED);
  stopped.mutable_gamesessionstopdata()->set_gamesessionid("auto-7");
  service_->Notification(stopped);
  EXPECT_EQ(service_->RunningSession(), "");
  EXPECT_EQ(service_->feed().Current().state, "idle");
}

TEST_F(OverlayServiceTest, WithoutAControllerCallsFailAndARecoveredConnectionIsUsed) {
  std::atomic<bool> connected = false;
  Start([&]() -> std::shared_ptr<cg::ControllergRPCService::StubInterface> {
    return connected ? controller_.stub() : nullptr;
  });
  service_->SessionStarted("A", "");
  // Our own failure, not a status the controller sent.
  const std::string err = "not connected to the controller";
  EXPECT_TRUE(Eventually([&] {
    return Logged("overlay stats", "op", "StreamWindowedStats") &&
           Logged("overlay stats", "op", "GameSessionCounters") &&
           Logged("overlay stats", "err", err);
  }));
  EXPECT_EQ(service_->feed().Current().state, "connecting");

  connected = true;
  EXPECT_TRUE(Eventually([&] { return service_->feed().Current().state == "active"; }));
  Stop();  // before `connected` goes
}

TEST_F(OverlayServiceTest, NoFreePortIsLoggedAndTheTrackerStillRuns) {
  auto busy = feed::http::ListenTcp4("127.0.0.1", 0);
  ASSERT_TRUE(busy);
  Start(nullptr, {busy->port()});
  serve_.join();
  const auto warnings = sink_->Find("overlay feed not available");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*logging::AttrValue(warnings[0], "ports"), "[" + std::to_string(busy->port()) + "]");
  EXPECT_THAT(*logging::AttrValue(warnings[0], "err"),
              testing::HasSubstr("address already in use"));
  service_->SessionStarted("A", "");
  EXPECT_EQ(service_->feed().Current().session->id, "A");
}

TEST_F(OverlayServiceTest, EndOfLifetimeStopsServingAndTheTask) {
  Start([&] { return controller_.stub(); });
  Port();
  service_->SessionStarted("A", "");
  ASSERT_TRUE(controller_.fake().WaitUntil([](auto&, auto& open) { return open["A"] == 1; }));
  lifetime_.Cancel();
  serve_.join();
  EXPECT_EQ(service_->RunningSession(), "");
  EXPECT_TRUE(controller_.fake().WaitUntil([](auto&, auto& open) { return open["A"] == 0; }));
  service_->SessionStarted("B", "");  // too late for a task
  EXPECT_EQ(service_->RunningSession(), "");
}

}  // namespace
}  // namespace kestru::overlay
