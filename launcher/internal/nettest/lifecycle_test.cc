// A run's lifecycle: it ends on every way out (a throwing body, a thread that
// cannot start), an unwinding run stops its threads instead of waiting for
// them, and a cancel reaches a run that waits for a slow relay directory.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "launcher/internal/nettest/directory.h"
#include "launcher/internal/nettest/fd.h"
#include "launcher/internal/nettest/nat_test.h"
#include "launcher/internal/nettest/path_mtu.h"
#include "launcher/internal/nettest/pathtool.h"
#include "launcher/internal/nettest/ping.h"
#include "launcher/internal/nettest/ping_via.h"
#include "launcher/internal/nettest/service.h"
#include "launcher/internal/nettest/udp_echo.h"
#include "launcher/internal/nettest/usage.h"
#include "launcher/internal/testsupport/testsupport.h"
#include "tools/pingd/options.h"
#include "tools/pingd/server.h"

namespace kestru::nettest {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// A loopback listener that takes connections into its backlog and never
// says a word: a directory behind it never answers.
struct SilentListener {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  SilentListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  PathToolSettings directory() const {
    PathToolSettings settings;
    settings.url = "https://127.0.0.1:" + std::to_string(port) + "/api/proxy/";
    return settings;
  }
};

// A loopback TCP listener for probes that are refused by nobody.
struct OpenPort : SilentListener {};

std::unique_ptr<pingd::Server> StartRelay() {
  const auto options = pingd::ParseOptions({"--listen", "127.0.0.1", "--port", "0"});
  EXPECT_TRUE(options.has_value());
  auto server = pingd::Server::Start(*options);
  EXPECT_TRUE(server.has_value()) << server.error();
  return server ? std::move(*server) : nullptr;
}

// Runs `fn` on a thread of its own; `finished` tells whether it returned
// (or threw) and `thrown` what it threw.
struct Background {
  std::atomic<bool> finished{false};
  std::string thrown;
  std::jthread thread;
  explicit Background(std::function<void()> fn)
      : thread([this, fn = std::move(fn)] {
          try {
            fn();
          } catch (const std::exception& e) {
            thrown = e.what();
          }
          finished = true;
        }) {}
  // Waits with a generous limit; a run that hangs is left behind, not joined.
  bool finishes(std::chrono::milliseconds limit = 20s) {
    if (Eventually([this] { return finished.load(); }, limit)) return true;
    thread.detach();
    return false;
  }
};

TEST(RunningTask, EndsTheRunOnEveryWayOut) {
  Service s(ServiceDeps{});
  struct Case {
    const char* name;
    std::function<void(RunningTask&)> body;
  };
  const Case cases[] = {
      {"the caller throws", [](RunningTask&) { throw std::runtime_error("boom"); }},
      {"a worker throws",
       [](RunningTask& run) {
         ASSERT_TRUE(run.go([] { throw std::runtime_error("boom"); }).has_value());
         // The worker's failure stops the rest of the run.
         ASSERT_TRUE(run.go([&run] { run.ctx().Wait(); }).has_value());
         run.wait();
       }},
      {"the reporter throws",
       [](RunningTask& run) {
         ASSERT_TRUE(run.reportEverySecond([] { throw std::runtime_error("boom"); }).has_value());
         ASSERT_TRUE(run.go([&run] { run.ctx().Wait(); }).has_value());
         run.wait();
       }},
      {"a worker never ends by itself", [](RunningTask& run) {
         ASSERT_TRUE(run.go([&run] { run.ctx().Wait(); }).has_value());
         throw std::runtime_error("boom");
       }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto admitted = s.begin(kind::kPing, "r", true);
    ASSERT_TRUE(admitted.has_value());
    Background run([&] {
      RunningTask running(std::move(*admitted));
      c.body(running);
      Result result;
      running.end(result);
    });
    ASSERT_TRUE(run.finishes());
    EXPECT_EQ(run.thrown, "boom");
    // Neither the kind nor the id is held any more.
    auto next = s.begin(kind::kPing, "r", true);
    ASSERT_TRUE(next.has_value()) << next.error().message;
    Result done;
    s.end(**next, done);
  }
}

// A page whose event path fails in the middle of a run: the run stops, its
// caller sees the failure, and the next run of the kind is admitted.
TEST(RunLifecycle, FailingProgressEndsTheRunWithoutHanging) {
  OpenPort open;
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  const std::string relayAt = "127.0.0.1:" + std::to_string(relay->port());
  ServiceDeps deps;
  deps.emit = [](json::Value) { throw std::runtime_error("page gone"); };
  Service s(std::move(deps));
  // Each would take a minute without the failure.
  const PingOpts slow{.count = 1000, .intervalMs = 60, .timeoutMs = 200};
  struct Case {
    std::string_view kind;
    std::function<void()> run;
  };
  const Case cases[] = {
      {kind::kPing,
       [&] {
         PingOpts o = slow;
         o.protocol = "tcp";
         o.port = open.port;
         Ping(s, "r", {"127.0.0.1"}, o);
       }},
      {kind::kPingVia,
       [&] {
         PingVia(s, "r", {{relayAt}, relayAt}, "203.0.113.9", slow);
       }},
      {kind::kUdpEcho, [&] { UDPEcho(s, "r", relayAt, {.ratePerSec = 10, .seconds = 60}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Background run(c.run);
    ASSERT_TRUE(run.finishes()) << "the run hangs";
    EXPECT_EQ(run.thrown, "page gone");
    auto next = s.begin(c.kind, "r", true);
    ASSERT_TRUE(next.has_value()) << next.error().message;
    Result done;
    s.end(**next, done);
  }
}

// A system whose every answer is a failure thrown at the run.
class ThrowingUsageSystem final : public UsageSystem {
 public:
  bool CanTrace() override { throw std::runtime_error("boom"); }
  std::expected<std::unique_ptr<UsageTrace>, UsageError> StartTrace() override {
    throw std::runtime_error("boom");
  }
  std::string ExeName(std::uint32_t) override { throw std::runtime_error("boom"); }
};

TEST(RunLifecycle, DiagnosticWhoseWorkThrowsLeavesTheKindFree) {
  Service s(ServiceDeps{});
  ThrowingUsageSystem usage;
  const EchoFunc throwingEcho =
      [](const ctx::Context&, const IpAddress&, int, int, bool,
         std::chrono::microseconds) -> std::expected<EchoReply, std::string> {
    throw std::runtime_error("boom");
  };
  struct Case {
    std::string_view kind;
    std::function<void()> run;
  };
  const Case cases[] = {
      {kind::kUsage, [&] { Usage(s, "r", 1, usage); }},
      {kind::kPathMtu, [&] { PathMTU(s, "r", "127.0.0.1", throwingEcho); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Background run(c.run);
    ASSERT_TRUE(run.finishes()) << "the run hangs";
    EXPECT_EQ(run.thrown, "boom");
    auto next = s.begin(c.kind, "r", true);
    ASSERT_TRUE(next.has_value()) << next.error().code << " " << next.error().message;
    Result done;
    s.end(**next, done);
  }
}

// A NAT test whose own thread fails while its side threads still wait for
// the gateway and the network: the failure reaches the caller at once, not
// after the test's time limit.
TEST(RunLifecycle, NatTestThatThrowsMidRunReturnsPromptly) {
  Service s(ServiceDeps{});
  std::atomic<std::thread::id> runThread;
  NatEnv env;
  env.settings.servers = {"stun.invalid:3478"};
  env.resolver =
      [&](const ctx::Context& c, const std::string&,
          std::chrono::milliseconds) -> std::expected<std::vector<IpAddress>, std::string> {
    if (std::this_thread::get_id() == runThread.load()) throw std::runtime_error("boom");
    c.WaitFor(kNatTestLimit * 2);
    return std::unexpected(std::string("no answer"));
  };
  env.upnp = [](const ctx::Context& c) -> std::expected<IpAddress, std::string> {
    c.WaitFor(kNatTestLimit * 2);
    return std::unexpected(std::string("no gateway"));
  };
  Background run([&] {
    runThread = std::this_thread::get_id();
    NATTest(s, "r", env);
  });
  ASSERT_TRUE(run.finishes(kNatTestLimit / 3)) << "the failed run waits for its side threads";
  EXPECT_EQ(run.thrown, "boom");
  auto next = s.begin(kind::kNatTest, "r", true);
  ASSERT_TRUE(next.has_value()) << next.error().message;
  Result done;
  s.end(**next, done);
}

// Without threads to be had (an ordinary user at the limit of its
// processes), every run reports why and leaves its kind free.
TEST(RunLifecycle, RunThatCannotStartAThreadLeavesTheKindFree) {
  if (!testsupport::CanRunAsAnotherUser()) GTEST_SKIP() << "needs root to run as another user";
  const auto outcome = testsupport::RunAs({}, [&]() -> std::string {
    // The relay starts here, in the child: a thread of the test's process
    // at the fork could leave the child a lock that no thread will release.
    const auto options = pingd::ParseOptions({"--listen", "127.0.0.1", "--port", "0"});
    if (!options) return "bad relay options";
    auto relay = pingd::Server::Start(*options);
    if (!relay) return "relay: " + relay.error();
    const std::string relayAt = "127.0.0.1:" + std::to_string((*relay)->port());
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return "setrlimit failed";
    Service s(ServiceDeps{});
    std::string seen;
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        const PingOpts one{.count = 1, .intervalMs = 50, .timeoutMs = 50};
        seen +=
            std::to_string(UDPEcho(s, "", relayAt, {.ratePerSec = 1, .seconds = 1}).result.code) +
            " ";
        seen += std::to_string(Ping(s, "", {"127.0.0.1"}, one).result.code) + " ";
        seen +=
            std::to_string(PingVia(s, "", {{relayAt}, relayAt}, "203.0.113.9", one).result.code) +
            " ";
      } catch (const std::exception& e) {
        seen += std::string("threw: ") + e.what() + " ";
      }
    }
    return seen;
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, "24006 24006 24006 24006 24006 24006 ");
}

// ---- Cancels that must not wait for a directory that never answers -------

TEST(DirectoryWait, CancelledWaiterReturnsWhileAnotherCallerFetches) {
  SilentListener silent;
  NodeDirectory directory(pathtoolClient(silent.directory()));
  ctx::Scope fetcherScope(ctx::Context::Background());
  Background fetcher([&] { (void)directory.Lookup(fetcherScope.context(), "fra-1"); });
  // The fetcher is inside its request once the connection is queued.
  ASSERT_TRUE(Eventually([&] {
    pollfd p{silent.fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }));
  ctx::Scope waiterScope(ctx::Context::Background());
  std::string waiterError;
  Background waiter([&] {
    auto found = directory.Lookup(waiterScope.context(), "fra-1");
    if (!found) waiterError = found.error();
  });
  waiterScope.Cancel();
  EXPECT_TRUE(waiter.finishes(5s)) << "the cancelled waiter still waits for the fetch";
  EXPECT_TRUE(waiterError.starts_with(kDirectoryUnavailable)) << waiterError;
  fetcherScope.Cancel();
  EXPECT_TRUE(fetcher.finishes());
}

TEST(DirectoryWait, CancelReachesRunsThatLookUpARelayName) {
  SilentListener silent;
  ServiceDeps deps;
  deps.relayNames = std::make_shared<NodeDirectory>(pathtoolClient(silent.directory()));
  Service s(std::move(deps));
  struct Case {
    const char* name;
    std::function<Result()> run;
  };
  const Case cases[] = {
      {"udp echo",
       [&] { return UDPEcho(s, "r", "fra-1", {.ratePerSec = 1, .seconds = 1}).result; }},
      {"relay ping exit",
       [&] {
         return PingVia(s, "r", {{"127.0.0.1"}, "fra-1"}, "203.0.113.9", {}).result;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result result;
    Background run([&] { result = c.run(); });
    // Asks again until the run is there to hear it.
    EXPECT_TRUE(Eventually(
        [&] {
          s.Cancel("r");
          return run.finished.load();
        },
        5s, 20ms))
        << "the cancel waits for the directory";
    if (!run.finished) {
      run.thread.detach();
      continue;
    }
    EXPECT_EQ(result.code, kCancelled);
  }
}

}  // namespace
}  // namespace kestru::nettest
