// End to end: a game launched on the development controller with its default
// scenario shows up as live snapshots on the overlay feed, read over HTTP.

#include <curl/curl.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "launcher/internal/fdio/process.h"
#include "launcher/internal/overlay/service.h"
#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::overlay {
namespace {

namespace cg = ::controllergrpc;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The development controller as a child process on an ephemeral port.
class Lqnc {
 public:
  Lqnc() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const auto pid = fdio::Spawn({.program = LQNC_BINARY,
                                  .argv = {LQNC_BINARY, "--port", "0"},
                                  .fds = {{STDOUT_FILENO, fdio::CopyOf{out[1]}}}});
    pid_ = pid ? *pid : -1;
    ::close(out[1]);
    out_ = out[0];
    port_ = ReadPort();
  }
  ~Lqnc() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  int port() const { return port_; }

 private:
  // Reads stdout until "lqnc listening on 127.0.0.1:<port>".
  int ReadPort() {
    const std::string prefix = "lqnc listening on 127.0.0.1:";
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return 0;
      seen.append(buf, static_cast<std::size_t>(n));
      if (const auto at = seen.find(prefix); at != std::string::npos) {
        const auto nl = seen.find('\n', at);
        if (nl != std::string::npos) return std::stoi(seen.substr(at + prefix.size()));
      }
    }
    return 0;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

std::size_t Append(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

nlohmann::json FetchSnapshot(int port) {
  std::string body;
  CURL* curl = curl_easy_init();
  const std::string url = "http://localhost:" + std::to_string(port) + "/v1/snapshot";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_slist* resolve =
      curl_slist_append(nullptr, ("localhost:" + std::to_string(port) + ":127.0.0.1").c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  curl_slist_free_all(resolve);
  if (rc != CURLE_OK) return nullptr;
  return nlohmann::json::parse(body, nullptr, false);
}

TEST(OverlayWithLqncTest, LaunchedGameProducesLiveSnapshots) {
  Lqnc lqnc;
  ASSERT_GT(lqnc.port(), 0) << "lqnc did not start";
  std::shared_ptr<cg::ControllergRPCService::Stub> stub =
      cg::ControllergRPCService::NewStub(grpc::CreateChannel(
          "127.0.0.1:" + std::to_string(lqnc.port()), grpc::InsecureChannelCredentials()));

  cg::InitResponse init;
  {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + seconds(10));
    cg::InitRequest request;
    request.set_mode(cg::CLIENT);
    ASSERT_TRUE(stub->Init(&call, request, &init).ok());
  }
  cg::LaunchResponse launched;
  {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + seconds(30));
    cg::LaunchRequest request;
    request.set_deviceid(init.appdata().deviceid());
    request.set_appmetaid("app-1001");
    request.set_configid("cfg-1001-eu");
    request.set_gamename("Skyline Arena");
    ASSERT_TRUE(stub->Launch(&call, request, &launched).ok());
  }
  ASSERT_EQ(launched.response().code(), cg::SUCCESS);
  const std::string session = launched.gamesessionid();
  ASSERT_FALSE(session.empty());

  ctx::Scope lifetime(ctx::Context::Background());
  auto sink = std::make_shared<logging::MemorySink>();
  Service service(lifetime.context(), logging::Logger(sink, logging::Level::kDebug),
                  "quandrel/1.14.2", [stub] { return stub; });
  std::thread serve([&] { service.Serve({0}); });
  int port = 0;
  testsupport::Eventually(
      [&] {
        const auto found = sink->Find("overlay feed listening");
        if (found.empty()) return false;
        port = std::stoi(*logging::AttrValue(found[0], "port"));
        return true;
      },
      milliseconds(5'000), milliseconds(10));
  ASSERT_GT(port, 0);

  // What the RPC client tells its observer after the launch.
  service.SessionStarted(session, "Skyline Arena");

  nlohmann::json first;
  testsupport::Eventually(
      [&] {
        first = FetchSnapshot(port);
        return first.is_object() && first["state"] == "active";
      },
      milliseconds(15'000), milliseconds(50));
  ASSERT_EQ(first["state"], "active") << first.dump();
  EXPECT_EQ(first["session"]["id"], session);
  EXPECT_EQ(first["session"]["game"], "Skyline Arena");
  EXPECT_TRUE(first["proxy"].is_object());
  EXPECT_EQ(first["paths"][0]["nodes"], nlohmann::json({"fra-1", "ams-2"}));

  // Live: the statistics keep coming once a second.
  nlohmann::json later;
  testsupport::Eventually(
      [&] {
        later = FetchSnapshot(port);
        return later.is_object() && later["ts"] != first["ts"];
      },
      milliseconds(5'000), milliseconds(50));
  EXPECT_NE(later["ts"], first["ts"]);
  EXPECT_GT(later["seq"].get<std::uint64_t>(), first["seq"].get<std::uint64_t>());

  // The same through the curl program, stream included, when it is installed.
  if (::access("/usr/bin/curl", X_OK) == 0) {
    const std::string base =
        "/usr/bin/curl -s --noproxy '*' http://127.0.0.1:" + std::to_string(port);
    const auto run = [](const std::string& command) {
      std::string out;
      if (FILE* f = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        ::pclose(f);
      }
      return out;
    };
    const auto snapshot = nlohmann::json::parse(run(base + "/v1/snapshot"), nullptr, false);
    EXPECT_EQ(snapshot["state"], "active");
    const std::string stream = run(base + "/v1/stream --max-time 3 -N");
    EXPECT_EQ(stream.rfind("retry: 2000\n\nevent: history\ndata: {", 0), 0u) << stream;
    // About one snapshot a second from the statistics and counters.
    std::size_t events = 0;
    for (auto at = stream.find("event: snapshot"); at != std::string::npos;
         at = stream.find("event: snapshot", at + 1)) {
      ++events;
    }
    EXPECT_GE(events, 3u) << stream;
  }

  lifetime.Cancel();
  serve.join();
}

}  // namespace
}  // namespace kestru::overlay
