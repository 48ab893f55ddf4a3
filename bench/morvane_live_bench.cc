// The driver on live traffic: what redirection through morvane-host --live
// and the example proxy and relay adds to a UDP flow and a TCP stream, each
// against the same flow going direct, in one run. Root only (it builds two
// network namespaces joined by a veth pair; nothing leaves them).
//
//   BM_UdpRoundTrip/<bytes>  one datagram out and its echo back
//   BM_TcpRoundTrip          one byte out and back on an open connection
//   BM_TcpStream             64 KiB out and echoed back
//
// Every iteration does it once direct and once redirected (counters
// direct_us, redirected_us, ratio; rates for the sizes moved). Direct traffic
// goes to a port the driver's rules exclude, so the same program in the same
// namespace goes around the proxy and relay.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launcher/internal/fdio/process.h"
#include "launcher/internal/nettest/testnet.h"

namespace {

namespace fs = std::filesystem;
using kestru::nettest::testnet::Enter;
using kestru::nettest::testnet::Namespace;
using kestru::nettest::testnet::Run;

constexpr const char* kServer = "192.0.2.10";
// Redirected and excluded ports for each kind.
constexpr std::uint16_t kUdpPort[2] = {7003, 7001};
constexpr std::uint16_t kTcpPort[2] = {7005, 7004};

pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  namespace fdio = kestru::fdio;
  const auto pid =
      fdio::Spawn({.program = argv[0],
                   .argv = argv,
                   .searchPath = true,
                   .fds = {{1, fdio::OpenFile{log, O_WRONLY | O_CREAT | O_TRUNC, 0600}},
                           {2, fdio::CopyOf{1}}}});
  return pid.value_or(-1);
}

// Namespaces, servers, host and relay; the calling thread stays in the
// client namespace.
class Setup {
 public:
  Setup() : client_("mvbench-c"), server_("mvbench-s") {
    dir_ = fs::temp_directory_path() / "mvbench";
    fs::create_directories(dir_);
    const std::string c = client_.name(), s = server_.name();
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "mvc0", "netns", c, "type", "veth", "peer", "name", "mvs0",
              "netns", s},
             {"ip", "-n", c, "addr", "add", "192.0.2.2/24", "dev", "mvc0"},
             {"ip", "-n", s, "addr", "add", "192.0.2.10/24", "dev", "mvs0"},
             {"ip", "-n", c, "link", "set", "mvc0", "up"},
             {"ip", "-n", s, "link", "set", "mvs0", "up"},
             {"ip", "-n", c, "link", "set", "lo", "up"},
             {"ip", "-n", s, "link", "set", "lo", "up"}}) {
      if (Run(command) != 0) return;
    }
    const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
    for (std::uint16_t port : kUdpPort)
      start(s, {MORVANE_PEER_PATH, "udp-server", std::to_string(port)});
    for (std::uint16_t port : kTcpPort)
      start(s, {MORVANE_PEER_PATH, "tcp-echo", std::to_string(port)});
    const std::string device = (dir_ / "device.sock").string();
    start(c, {MORVANE_HOST_PATH, "--device", device, "--live", "9"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the host's rules and socket
    start(c, {MORVANE_RELAY_PATH, "--device", device, "--proxy-port", "9000", "--relay-port",
              "9001", "--program", self, "--exclude-port", std::to_string(kUdpPort[0]),
              "--exclude-port", std::to_string(kTcpPort[0])});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    enter_ = std::make_unique<Enter>(client_);
    ready_ = enter_->ok();
  }
  ~Setup() {
    enter_.reset();
    // Relay first, then the host, then the servers.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
      kill(*it, SIGTERM);
      waitpid(*it, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  bool ready() const { return ready_; }

 private:
  void start(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    children_.push_back(spawn(argv, (dir_ / (std::to_string(children_.size()) + ".log")).string()));
  }
  Namespace client_, server_;
  fs::path dir_;
  std::vector<pid_t> children_;
  std::unique_ptr<Enter> enter_;
  bool ready_ = false;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

int connected(int type, std::uint16_t port) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, kServer, &address.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  if (type == SOCK_STREAM) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

bool readExactly(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = read(fd, data, size);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Each iteration does the operation once direct and once redirected, each
// timed on its own, so that the ratio holds even while the machine's load
// changes during the run. Counters: direct_us and redirected_us per
// operation, ratio = redirected / direct, and for streams the rates.
class Paired {
 public:
  template <typename Op>
  bool Time(bool redirected, Op&& op) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = op();
    seconds_[redirected] +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ok;
  }
  void Report(benchmark::State& state, double bytes_per_operation = 0) const {
    const double n = static_cast<double>(state.iterations());
    if (n == 0 || seconds_[0] <= 0) return;
    state.counters["direct_us"] = seconds_[0] / n * 1e6;
    state.counters["redirected_us"] = seconds_[1] / n * 1e6;
    state.counters["ratio"] = seconds_[1] / seconds_[0];
    if (bytes_per_operation > 0) {
      state.counters["direct_MBps"] = bytes_per_operation * n / seconds_[0] / 1e6;
      state.counters["redirected_MBps"] = bytes_per_operation * n / seconds_[1] / 1e6;
    }
  }

 private:
  double seconds_[2] = {0, 0};
};

void BM_UdpRoundTrip(benchmark::State& state) {
  if (!setup().ready()) return state.SkipWithError("needs root and network namespaces");
  const int fds[2] = {connected(SOCK_DGRAM, kUdpPort[0]), connected(SOCK_DGRAM, kUdpPort[1])};
  std::vector<char> payload(static_cast<std::size_t>(state.range(0)), 0);
  std::vector<char> answer(65536);
  Paired paired;
  for (auto _ : state) {
    for (const bool redirected : {false, true}) {
      const int fd = fds[redirected];
      if (!paired.Time(redirected, [&] {
            return send(fd, payload.data(), payload.size(), 0) >= 0 &&
                   recv(fd, answer.data(), answer.size(), 0) ==
                       static_cast<ssize_t>(payload.size());
          })) {
        state.SkipWithError("the echo did not come back");
        break;
      }
    }
  }
  for (int fd : fds) close(fd);
  paired.Report(state, static_cast<double>(state.range(0)) * 2);
}
BENCHMARK(BM_UdpRoundTrip)->Arg(64)->Arg(1200)->UseRealTime();

void BM_TcpRoundTrip(benchmark::State& state) {
  if (!setup().ready()) return state.SkipWithError("needs root and network namespaces");
  const int fds[2] = {connected(SOCK_STREAM, kTcpPort[0]), connected(SOCK_STREAM, kTcpPort[1])};
  char byte = 1;
  Paired paired;
  for (auto _ : state) {
    for (const bool redirected : {false, true}) {
      const int fd = fds[redirected];
      if (!paired.Time(redirected,
                       [&] { return write(fd, &byte, 1) == 1 && readExactly(fd, &byte, 1); })) {
        state.SkipWithError("the echo did not come back");
        break;
      }
    }
  }
  for (int fd : fds) close(fd);
  paired.Report(state);
}
BENCHMARK(BM_TcpRoundTrip)->UseRealTime();

void BM_TcpStream(benchmark::State& state) {
  if (!setup().ready()) return state.SkipWithError("needs root and network namespaces");
  const int fds[2] = {connected(SOCK_STREAM, kTcpPort[0]), connected(SOCK_STREAM, kTcpPort[1])};
  constexpr std::size_t kChunk = 64 * 1024;
  std::vector<char> out(kChunk, 'x'), in(kChunk);
  Paired paired;
  for (auto _ : state) {
    for (const bool redirected : {false, true}) {
      const int fd = fds[redirected];
      if (!paired.Time(redirected, [&] {
            return write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) &&
                   readExactly(fd, in.data(), in.size());
          })) {
        state.SkipWithError("the echo did not come back");
        break;
      }
    }
  }
  for (int fd : fds) close(fd);
  paired.Report(state, kChunk);
}
BENCHMARK(BM_TcpStream)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
