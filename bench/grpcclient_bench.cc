// The RPC client's cost over a bare call: SendHeartbeat goes through the
// client's guarded wrapper (deadline scope, bound call context, error
// reporting) on the caller's thread; the baseline of the same run is the
// generated stub's GetHeartbeat with a plain call context, on a channel of
// its own, to the same development controller. The calls are interleaved so
// that a change in the machine's load hits both alike. At the end the
// program prints the medians, their ratio, and checks the target: the
// wrapper costs at most 20% more at the median.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/controllergrpc/controllergrpc.grpc.pb.h"
#include "launcher/internal/fdio/process.h"
#include "launcher/internal/grpcclient/client.h"

namespace {

namespace cg = ::controllergrpc;
namespace grpcclient = kestru::grpcclient;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kSeconds = 6.0;
constexpr double kMaxRatio = 1.20;

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// The development controller as a child process on an ephemeral loopback
// port. Its console output (a line per call) is read and dropped, so it
// never blocks on a full pipe and leaves nothing on disk.
class Controller {
 public:
  static std::unique_ptr<Controller> Start(std::string* error) {
    std::unique_ptr<Controller> c(new Controller());
    std::string pattern =
        (std::filesystem::temp_directory_path() / "grpcclient-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      *error = "cannot create a temporary folder";
      return nullptr;
    }
    c->dir_ = pattern;
    const std::string scenario = (c->dir_ / "scenario.json").string();
    std::ofstream(scenario) << R"({"name": "grpcclient bench"})";

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      *error = "pipe failed";
      return nullptr;
    }
    namespace fdio = kestru::fdio;
    const std::string binary = LQNC_BINARY;
    const auto pid = fdio::Spawn({.program = binary,
                                  .argv = {binary, "--port", "0", "--scenario", scenario},
                                  .fds = {{1, fdio::CopyOf{out[1]}}, {0, fdio::DevNull{}}}});
    ::close(out[1]);
    if (!pid) {
      ::close(out[0]);
      *error = "cannot start " + binary;
      return nullptr;
    }
    c->pid_ = *pid;
    c->port_ = ReadPort(out[0]);
    // Keeps the pipe drained until the process ends.
    c->drain_ = std::thread([fd = out[0]] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    });
    if (c->port_ <= 0) {
      *error = "the controller did not report a listening port";
      return nullptr;
    }
    return c;
  }

  ~Controller() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  int port() const { return port_; }

 private:
  Controller() = default;

  // Reads the start lines up to "lqnc listening on <address>:<port>".
  static int ReadPort(int fd) {
    static constexpr std::string_view kListening = "lqnc listening on ";
    std::string text;
    char buf[512];
    for (;;) {
      const auto at = text.find(kListening);
      const auto end = at == std::string::npos ? std::string::npos : text.find('\n', at);
      if (end != std::string::npos) {
        const auto colon = text.rfind(':', end);
        return colon == std::string::npos || colon < at ? -1 : std::atoi(text.c_str() + colon + 1);
      }
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got <= 0) return -1;
      text.append(buf, static_cast<std::size_t>(got));
    }
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::thread drain_;
};

// The client's page events go nowhere here.
class NullHost : public grpcclient::Host {
 public:
  void Emit(kestru::json::Value) override {}
  void Logout() override {}
  void BeforeLocalSettings() override {}
  void SetLanguage(const std::string&) override {}
};

struct Peers {
  std::unique_ptr<Controller> controller;
  NullHost host;
  std::unique_ptr<grpcclient::Client> client;
  std::unique_ptr<cg::ControllergRPCService::Stub> stub;
  std::string device_id;
};
Peers* g_peers = nullptr;

// One call of each kind, timed in microseconds; false when the controller
// did not answer SUCCESS.
using TimedCall = bool (*)(double& micros);

template <typename Call>
bool Timed(double& micros, Call&& call) {
  const auto start = Clock::now();
  const bool alive = call();
  micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  return alive;
}

bool GuardedCall(double& micros) {
  return Timed(micros, [] { return g_peers->client->SendHeartbeat(); });
}

bool StubCall(double& micros, bool with_deadline) {
  return Timed(micros, [&] {
    cg::GetHeartbeatRequest request;
    request.set_deviceid(g_peers->device_id);
    grpc::ClientContext context;
    if (with_deadline) context.set_deadline(std::chrono::system_clock::now() + 1s);
    cg::GetHeartbeatResponse response;
    const grpc::Status status = g_peers->stub->GetHeartbeat(&context, request, &response);
    return status.ok() && response.has_response() && response.response().code() == cg::SUCCESS;
  });
}

bool BareCall(double& micros) { return StubCall(micros, false); }
bool DeadlineCall(double& micros) { return StubCall(micros, true); }

struct Kind {
  const char* name;
  TimedCall call;
};
// The bare stub is the baseline; the stub with the same one-second deadline
// as the wrapper's shows how much of the difference is gRPC's own deadline.
constexpr Kind kKinds[] = {
    {"bare", BareCall}, {"guarded", GuardedCall}, {"deadline", DeadlineCall}};
constexpr std::size_t kKindCount = std::size(kKinds);

std::vector<double> g_samples[kKindCount];

// Each iteration makes one call of every kind, starting with a different
// kind each time, so that the machine's changing load falls on all alike.
void BM_InterleavedHeartbeats(benchmark::State& state) {
  std::vector<double> samples[kKindCount];
  std::size_t first = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < kKindCount; ++k) {
      const std::size_t kind = (first + k) % kKindCount;
      double micros = 0;
      if (!kKinds[kind].call(micros)) {
        state.SkipWithError("heartbeat not answered with SUCCESS");
        return;
      }
      samples[kind].push_back(micros);
    }
    first = (first + 1) % kKindCount;
  }
  // The library calls this once per trial iteration count; the last call is
  // the reported run, and its samples are the ones kept.
  for (std::size_t k = 0; k < kKindCount; ++k) {
    state.counters[std::string(kKinds[k].name) + "_p50_us"] = Percentile(samples[k], 0.5);
    g_samples[k] = std::move(samples[k]);
  }
}
BENCHMARK(BM_InterleavedHeartbeats)
    ->MinTime(kSeconds)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The same calls one kind at a time, for the library's own per-call figures.
template <TimedCall kCall>
void BM_Heartbeat(benchmark::State& state) {
  for (auto _ : state) {
    double micros = 0;
    if (!kCall(micros)) {
      state.SkipWithError("heartbeat not answered with SUCCESS");
      return;
    }
  }
}
BENCHMARK_TEMPLATE(BM_Heartbeat, BareCall)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Heartbeat, GuardedCall)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Heartbeat, DeadlineCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::optional<std::string> Connect(Peers& peers) {
  std::string error;
  peers.controller = Controller::Start(&error);
  if (!peers.controller) return error;
  const int port = peers.controller->port();
  peers.client = std::make_unique<grpcclient::Client>(kestru::logging::Logger(), peers.host,
                                                      "127.0.0.1", std::vector<int>{});
  if (const auto started = peers.client->Start(std::span<const int>(&port, 1));
      started.code != cg::SUCCESS) {
    return "the client's Init failed with code " + std::to_string(started.code);
  }
  peers.device_id = peers.client->DeviceID();
  peers.stub = cg::ControllergRPCService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  return std::nullopt;
}

// Prints the figures; false when the target was missed or not measured.
bool Summarise() {
  const double bare = Percentile(g_samples[0], 0.5);
  const double guarded = Percentile(g_samples[1], 0.5);
  const double deadline = Percentile(g_samples[2], 0.5);
  if (bare <= 0 || guarded < 0) {
    std::printf("target guarded/bare median <= %.2f: not measured\n", kMaxRatio);
    return false;
  }
  for (std::size_t k = 0; k < kKindCount; ++k) {
    std::printf("%-8s heartbeat over %zu interleaved calls: median %.1f us, p99 %.1f us\n",
                kKinds[k].name, g_samples[k].size(), Percentile(g_samples[k], 0.5),
                Percentile(g_samples[k], 0.99));
  }
  const double ratio = guarded / bare;
  std::printf("guarded/bare median ratio %.3f (%+.1f%%); bare stub with deadline/bare %.3f\n",
              ratio, (ratio - 1) * 100, deadline / bare);
  std::printf("target guarded/bare median <= %.2f: %s\n", kMaxRatio,
              ratio <= kMaxRatio ? "met" : "MISSED");
  return ratio <= kMaxRatio;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int rc = 1;
  {
    Peers peers;
    if (const auto error = Connect(peers)) {
      std::fprintf(stderr, "%s\n", error->c_str());
    } else {
      g_peers = &peers;
      benchmark::RunSpecifiedBenchmarks();
      g_peers = nullptr;
      rc = Summarise() ? 0 : 1;
    }
    if (peers.client) peers.client->Stop(false);
  }
  benchmark::Shutdown();
  return rc;
}
