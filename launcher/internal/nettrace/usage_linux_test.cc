// The usage counter on this kernel: window edges on real loopback traffic,
// per-executable sums over helper processes, nothing left loaded after a
// collection, the rights check in children that dropped capabilities, and
// process names from /proc. Needs root; skips without.

#include "launcher/internal/nettrace/usage_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/nettest/service.h"
#include "tests/support/child.h"

namespace kestru::nettrace {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#define SKIP_WITHOUT_RIGHTS()                                                          \
  if (!CanLoadTracePrograms()) GTEST_SKIP() << "loading BPF programs needs root here"; \
  static_assert(true)

// BPF programs, links and maps this process holds open. The counter keeps
// nothing pinned, so none open means nothing of it is left in the kernel.
int bpfObjectsHeld() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("anon_inode:bpf")) ++n;
  }
  return n;
}

using Fd = fdio::UniqueFd;

sockaddr_in loopback(int port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

Fd bound(int type) {
  Fd s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  const sockaddr_in any = loopback();
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return Fd();
  if (type == SOCK_STREAM) ::listen(s.get(), 16);
  return s;
}

void readExactly(int fd, std::size_t n) {
  std::vector<char> buf(n);
  std::size_t got = 0;
  while (got < n) {
    const auto r = ::recv(fd, buf.data() + got, n - got, 0);
    ASSERT_GT(r, 0);
    got += static_cast<std::size_t>(r);
  }
}

// A TCP connection and a UDP pair on loopback, both ends in this process.
struct LoopbackPairs {
  Fd listener = bound(SOCK_STREAM);
  Fd tcpOut{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  Fd tcpIn;
  Fd udpIn = bound(SOCK_DGRAM);
  Fd udpOut{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};

  LoopbackPairs() {
    const auto tcpTo = loopback(portOf(listener.get()));
    EXPECT_EQ(::connect(tcpOut.get(), reinterpret_cast<const sockaddr*>(&tcpTo), sizeof tcpTo), 0);
    tcpIn = Fd(::accept(listener.get(), nullptr, nullptr));
    const auto udpTo = loopback(portOf(udpIn.get()));
    EXPECT_EQ(::connect(udpOut.get(), reinterpret_cast<const sockaddr*>(&udpTo), sizeof udpTo), 0);
  }

  // Sends and receives `tcp` stream bytes and one datagram of `udp` bytes;
  // a peek at the datagram first, which must not count twice.
  void exchange(std::size_t tcp, std::size_t udp) {
    const std::vector<char> data(std::max(tcp, udp), 'x');
    ASSERT_EQ(::send(tcpOut.get(), data.data(), tcp, 0), static_cast<ssize_t>(tcp));
    readExactly(tcpIn.get(), tcp);
    ASSERT_EQ(::send(udpOut.get(), data.data(), udp, 0), static_cast<ssize_t>(udp));
    std::vector<char> buf(udp);
    ASSERT_EQ(::recv(udpIn.get(), buf.data(), udp, MSG_PEEK), static_cast<ssize_t>(udp));
    ASSERT_EQ(::recv(udpIn.get(), buf.data(), udp, 0), static_cast<ssize_t>(udp));
  }
};

TEST(BpfUsage, CountsOnlyWhatHappensInsideTheWindow) {
  SKIP_WITHOUT_RIGHTS();
  const int held = bpfObjectsHeld();
  LoopbackPairs pairs;
  {
    auto trace = StartBpfTrace();
    ASSERT_TRUE(trace.has_value()) << trace.error().text;
    EXPECT_GT(bpfObjectsHeld(), held);
    pairs.exchange(1111, 111);  // attached, window not open yet
    (*trace)->OpenWindow();
    pairs.exchange(20000, 700);
    pairs.exchange(3000, 1);
    (*trace)->CloseWindow();
    pairs.exchange(4444, 444);  // read later, stamped after the end
    std::this_thread::sleep_for(50ms);
    auto counts = (*trace)->Counts();
    ASSERT_TRUE(counts.has_value()) << counts.error().text;
    const auto& self = (*counts)[static_cast<std::uint32_t>(::getpid())];
    EXPECT_EQ(self.bytes, (nettest::ByteCounts{23701, 23701}));
    EXPECT_EQ(self.exe, "nettrace_usage_test");
  }
  EXPECT_EQ(bpfObjectsHeld(), held);
}

// The real system, telling the test when the window opened and whether a
// trace was started at all.
struct WatchedSystem : nettest::UsageSystem {
  std::unique_ptr<nettest::UsageSystem> real = LinuxUsageSystem();
  std::promise<void> opened;
  std::atomic<int> started{0};

  struct Trace : nettest::UsageTrace {
    std::unique_ptr<nettest::UsageTrace> real;
    std::promise<void>& opened;
    Trace(std::unique_ptr<nettest::UsageTrace> r, std::promise<void>& o)
        : real(std::move(r)), opened(o) {}
    void OpenWindow() override {
      real->OpenWindow();
      opened.set_value();
    }
    void CloseWindow() override { real->CloseWindow(); }
    std::expected<nettest::ProcessCounts, nettest::UsageError> Counts() override {
      return real->Counts();
    }
  };

  bool CanTrace() override { return real->CanTrace(); }
  std::expected<std::unique_ptr<nettest::UsageTrace>, nettest::UsageError> StartTrace() override {
    ++started;
    auto t = real->StartTrace();
    if (!t) return std::unexpected(t.error());
    return std::make_unique<Trace>(std::move(*t), opened);
  }
  std::string ExeName(std::uint32_t pid) override { return real->ExeName(pid); }
};

// Takes in everything the peers send: TCP connections one after another to
// their end, and datagrams, until `want` bytes arrived or 10 s passed.
std::size_t drain(int listener, int udp, std::size_t want) {
  std::size_t got = 0;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  std::vector<char> buf(65536);
  std::vector<Fd> conns;
  while (got < want && std::chrono::steady_clock::now() < give_up) {
    const auto r = ::recv(udp, buf.data(), buf.size(), MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    Fd c(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (c) conns.push_back(std::move(c));
    bool any = false;
    for (auto& conn : conns) {
      if (!conn) continue;
      const auto n = ::recv(conn.get(), buf.data(), buf.size(), 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        any = true;
      } else if (n == 0) {
        conn.reset();
      }
    }
    if (!any) std::this_thread::sleep_for(2ms);
  }
  return got;
}

TEST(BpfUsage, SumsProcessesOfOneExecutableAndSeparatesAnother) {
  SKIP_WITHOUT_RIGHTS();
  const int held = bpfObjectsHeld();
  Fd listener = bound(SOCK_STREAM);
  Fd udp = bound(SOCK_DGRAM);
  ::fcntl(listener.get(), F_SETFL, O_NONBLOCK);
  const auto dir = fs::temp_directory_path() / ("usage_test." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto other = dir / "usage_other";
  testing::LinkOrCopy(USAGE_PEER, other);

  WatchedSystem sys;
  ctx::Scope scope(ctx::Context::Background());
  auto collected = std::async(std::launch::async, [&] {
    return nettest::collectUsage(scope.context(), 20s, {}, sys, 100ms);
  });
  ASSERT_EQ(sys.opened.get_future().wait_for(10s), std::future_status::ready);

  const auto tcpPort = std::to_string(portOf(listener.get()));
  const auto udpPort = std::to_string(portOf(udp.get()));
  struct Peer {
    fs::path exe;
    std::size_t tcp, datagrams, size;
  };
  const Peer peers[] = {
      {USAGE_PEER, 100000, 5, 1000}, {USAGE_PEER, 50000, 3, 1000}, {other, 20000, 2, 500}};
  std::vector<std::unique_ptr<testing::Child>> children;
  std::size_t total = 0;
  for (const auto& p : peers) {
    children.push_back(std::make_unique<testing::Child>(
        p.exe.string(),
        std::vector<std::string>{tcpPort, std::to_string(p.tcp), udpPort,
                                 std::to_string(p.datagrams), std::to_string(p.size)},
        std::map<std::string, std::string>{}, (dir / "peer.log").string(),
        testing::SpawnOptions{.appendOutput = true, .nullInput = true}));
    total += p.tcp + p.datagrams * p.size;
  }
  EXPECT_EQ(drain(listener.get(), udp.get(), total), total);
  for (auto& c : children) EXPECT_EQ(c->Wait(10s), std::optional<int>(0));
  scope.Cancel();
  auto got = collected.get();
  fs::remove_all(dir);
  ASSERT_TRUE(got.has_value()) << got.error().text;

  EXPECT_EQ(got->usage["usage_peer"], (nettest::ByteCounts{0, 158000}));
  EXPECT_EQ(got->usage["usage_other"], (nettest::ByteCounts{0, 21000}));
  EXPECT_EQ(got->usage[ExeNameOf(static_cast<std::uint32_t>(::getpid()))].received, total);
  EXPECT_EQ(sys.started.load(), 1);
  EXPECT_EQ(bpfObjectsHeld(), held);
}

// Runs `body` in a forked child whose capabilities are exactly `keep`; its
// exit code.
int inChildWithCapabilities(std::initializer_list<int> keep, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    for (int cap : keep) {
      data[cap / 32].effective |= 1u << (cap % 32);
      data[cap / 32].permitted |= 1u << (cap % 32);
    }
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(BpfUsage, RightsAreTheCapabilityToLoadTracePrograms) {
  SKIP_WITHOUT_RIGHTS();
  constexpr int kSysAdmin = 21, kNetAdmin = 12, kPerfmon = 38, kBpf = 39;
  struct Case {
    const char* name;
    std::initializer_list<int> caps;
    bool allowed;
  };
  const Case cases[] = {
      {"none", {}, false},
      {"network administration only", {kNetAdmin}, false},
      {"BPF without performance monitoring", {kBpf}, false},
      {"BPF and performance monitoring", {kBpf, kPerfmon}, true},
      {"system administration", {kSysAdmin}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inChildWithCapabilities(c.caps, [] { return CanLoadTracePrograms() ? 1 : 0; }),
              c.allowed ? 1 : 0);
  }
}

TEST(BpfUsage, WithoutRightsTheCallRefusesAndStartsNoTrace) {
  SKIP_WITHOUT_RIGHTS();
  const int code = inChildWithCapabilities({}, [] {
    nettest::Service service{nettest::ServiceDeps{}};
    WatchedSystem sys;
    const auto r = nettest::Usage(service, "r", 1, sys);
    if (sys.started.load() != 0) return 3;
    if (r.ToJson().Dump() !=
        R"({"apps":[],"seconds":0,"code":24005,"message":"per-app usage needs administrator rights"})")
      return 4;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(BpfUsage, ProcessNames) {
  struct Case {
    std::uint32_t pid;
    std::string want;
  };
  std::vector<Case> cases = {
      {0, "Idle"},
      {static_cast<std::uint32_t>(::getpid()), "nettrace_usage_test"},
      {0x7ffffff0u, "unknown"},
  };
  // The kernel's thread starter, where this runs in the machine's own
  // process namespace.
  if (testing::ReadFile("/proc/2/comm") == "kthreadd\n") cases.push_back({2, "System"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(ExeNameOf(c.pid), c.want);
  }
}

}  // namespace
}  // namespace kestru::nettrace
