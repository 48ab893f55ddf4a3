#include "launcher/internal/netcheck/netcheck.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "launcher/internal/httpstest/stand_in.h"
#include "launcher/internal/netcheck/dial.h"

namespace kestru::netcheck {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FakeInterfaces final : public InterfaceSource {
 public:
  explicit FakeInterfaces(std::expected<std::vector<Interface>, std::string> list)
      : list_(std::move(list)) {}
  std::expected<std::vector<Interface>, std::string> List() const override { return list_; }

 private:
  std::expected<std::vector<Interface>, std::string> list_;
};

const Interface kLoopback{.name = "lo", .up = true, .loopback = true};
const Interface kEthernetUp{.name = "eth0", .up = true, .loopback = false};
const Interface kEthernetDown{.name = "eth0", .up = false, .loopback = false};

std::shared_ptr<const InterfaceSource> Fake(std::vector<Interface> list) {
  return std::make_shared<FakeInterfaces>(std::move(list));
}
// A machine with a network, whatever the test machine really has.
std::shared_ptr<const InterfaceSource> Online() { return Fake({kLoopback, kEthernetUp}); }

// A listening socket that never accepts: connections complete but never get an answer.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on which nothing listens (bound once to pick it, then released).
int ClosedPort(int family = AF_INET) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    len = sizeof a;
  }
  ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  const int port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  ::close(fd);
  return port;
}

// A loopback HTTP server that answers /status/<code> and counts requests.
class CheckServer {
 public:
  explicit CheckServer(const std::string& host = "127.0.0.1") : host_(host) {
    server_.Get(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      Count(req);
      res.status = std::stoi(req.matches[1]);
      res.set_content("checked", "text/plain");
    });
    server_.Get("/large", [this](const httplib::Request& req, httplib::Response& res) {
      Count(req);
      res.set_content(std::string(1 << 20, 'x'), "text/plain");
    });
    server_.Get("/exact", [this](const httplib::Request& req, httplib::Response& res) {
      Count(req);
      res.set_content(std::string(4096, 'y'), "text/plain");
    });
    server_.Get("/with space", [this](const httplib::Request& req, httplib::Response& res) {
      Count(req);
      lastQuery_ = req.get_param_value("q");
      res.set_content("spaced", "text/plain");
    });
    server_.Get("/redirect-closed", [this](const httplib::Request& req, httplib::Response& res) {
      Count(req);
      res.set_redirect("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/");
    });
    port_ = server_.bind_to_any_port(host_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is ignored until the accept loop runs.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~CheckServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    const std::string host = host_.find(':') == std::string::npos ? host_ : "[" + host_ + "]";
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  int requests() const { return requests_; }
  bool all_no_cache() const { return allNoCache_; }
  std::string last_query() const { return lastQuery_; }  // read after the request returned

 private:
  void Count(const httplib::Request& req) {
    ++requests_;
    if (req.get_header_value("Cache-Control") != "no-cache") allNoCache_ = false;
  }

  std::string host_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_ = 0;
  std::atomic<bool> allNoCache_ = true;
  std::string lastQuery_;
};

// A server that answers one request with complete headers and then the
// start of a body it never finishes: it either closes the connection there
// or keeps it open without sending more.
class HalfBodyServer {
 public:
  explicit HalfBodyServer(bool hang) : hang_(hang) {
    thread_ = std::thread([this] {
      const int conn = ::accept(listener_.fd(), nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      (void)::recv(conn, buf, sizeof buf, 0);
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial";
      (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (hang_) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return done_; });
      }
      ::close(conn);
    });
  }
  ~HalfBodyServer() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }

 private:
  SilentListener listener_;
  bool hang_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(NetworkAvailableTest, NeedsANonLoopbackInterfaceThatIsUp) {
  struct Case {
    const char* name;
    std::expected<std::vector<Interface>, std::string> list;
    bool want;
  };
  const Case cases[] = {
      {"unreadable list", std::unexpected("netlink failed"), true},
      {"no interfaces", std::vector<Interface>{}, false},
      {"loopback only", std::vector{kLoopback}, false},
      {"ethernet down", std::vector{kLoopback, kEthernetDown}, false},
      {"ethernet up", std::vector{kLoopback, kEthernetUp}, true},
      {"loopback down, ethernet up", std::vector{Interface{"lo", false, true}, kEthernetUp}, true},
  };
  for (const auto& c : cases) {
    Checker checker(std::make_shared<FakeInterfaces>(c.list));
    EXPECT_EQ(checker.NetworkAvailable(), c.want) << c.name;
  }
}

TEST(NetworkAvailableTest, SystemListIsReadable) {
  const auto list = SystemInterfaces()->List();
  ASSERT_TRUE(list.has_value()) << list.error();
  // Every Linux machine has a loopback interface, listed once.
  EXPECT_EQ(
      std::count_if(list->begin(), list->end(), [](const Interface& i) { return i.loopback; }), 1);
}

TEST(TestConnectionTest, AnyHttpStatusCountsAsConnected) {
  CheckServer server;
  Checker checker(Online());
  for (const char* code : {"200", "404", "500"}) {
    EXPECT_TRUE(checker.TestConnection(ctx::Context::Background(),
                                       server.Url(std::string("/status/") + code)))
        << code;
  }
  EXPECT_EQ(server.requests(), 3);
  EXPECT_TRUE(server.all_no_cache());
}

TEST(TestConnectionTest, TransportFailuresCountAsDisconnected) {
  CheckServer server;
  Checker checker(Online());
  const auto bg = ctx::Context::Background();
  EXPECT_FALSE(
      checker.TestConnection(bg, "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/"));
  EXPECT_FALSE(checker.TestConnection(bg, server.Url("/redirect-closed")));
  // A plain-HTTP server does not speak TLS.
  std::string tls_url = server.Url("/status/200");
  tls_url.replace(0, 4, "https");
  EXPECT_FALSE(checker.TestConnection(bg, tls_url));
}

// The server has answered once its headers are in; what happens to the body
// after that does not make the network unavailable.
TEST(TestConnectionTest, AnswerWhoseBodyBreaksOffOrStallsCountsAsConnected) {
  CheckerOptions options;
  options.http.overallLimit = 500ms;
  for (const bool hang : {false, true}) {
    HalfBodyServer server(hang);
    Checker checker(Online(), options);
    EXPECT_TRUE(checker.TestConnection(ctx::Context::Background(), server.Url())) << hang;
  }
  // Cut short by the context after the headers: answered too.
  HalfBodyServer server(/*hang=*/true);
  ctx::Scope scope(ctx::Context::Background(), 300ms);
  EXPECT_TRUE(Checker(Online()).TestConnection(scope.context(), server.Url()));
}

TEST(TestConnectionTest, SpacesInPathAndQueryAreSentEncoded) {
  CheckServer server;
  Checker checker(Online());
  EXPECT_TRUE(checker.TestConnection(ctx::Context::Background(),
                                     server.Url("/with space?q=a b\u00e9#frag ment")));
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(server.last_query(), "a b\u00e9");
}

TEST(TestConnectionTest, UrlsThatCannotBeTestedCountAsConnected) {
  Checker checker(Online());
  const auto bg = ctx::Context::Background();
  const std::string closed = std::to_string(ClosedPort());
  for (const std::string& url :
       {"ftp://127.0.0.1:" + closed + "/", "ws://127.0.0.1:" + closed, std::string("not a url"),
        std::string("http://[::1"), std::string("http:///no-host"), std::string("")}) {
    EXPECT_TRUE(checker.TestConnection(bg, url)) << url;
  }
}

TEST(TestConnectionTest, WithoutNetworkNoRequestIsSent) {
  CheckServer server;
  for (auto interfaces : {Fake({kLoopback}), Fake({kLoopback, kEthernetDown})}) {
    Checker checker(interfaces);
    EXPECT_FALSE(checker.TestConnection(ctx::Context::Background(), server.Url("/status/200")));
    EXPECT_FALSE(checker.TestConnection(ctx::Context::Background(), "not a url"));
  }
  EXPECT_EQ(server.requests(), 0);
}

TEST(TestConnectionTest, ReachesIpv6Hosts) {
  CheckServer server("::1");
  Checker checker(Online());
  EXPECT_TRUE(checker.TestConnection(ctx::Context::Background(), server.Url("/status/204")));
  EXPECT_EQ(server.requests(), 1);
}

TEST(TestConnectionTest, IgnoresProxyEnvironment) {
  CheckServer server;
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(ClosedPort());
  ::setenv("http_proxy", dead_proxy.c_str(), 1);
  ::setenv("HTTP_PROXY", dead_proxy.c_str(), 1);
  ::setenv("ALL_PROXY", dead_proxy.c_str(), 1);
  Checker checker(Online());
  const bool connected =
      checker.TestConnection(ctx::Context::Background(), server.Url("/status/200"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_TRUE(connected);
  EXPECT_EQ(server.requests(), 1);
}

TEST(TestConnectionTest, HttpsTrustsOnlyTheConfiguredAuthorities) {
  auto ca = httpstest::TestCa::Create("netcheck test CA");
  auto other_ca = httpstest::TestCa::Create("another CA");
  ASSERT_TRUE(ca && other_ca);
  std::atomic<bool> no_cache = true;
  const auto answer = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Cache-Control") != "no-cache") no_cache = false;
    res.status = 503;  // any status is an answer
  };
  auto trusted = httpstest::HttpsStandIn::Start(*ca, answer);
  auto foreign = httpstest::HttpsStandIn::Start(*other_ca, answer);
  ASSERT_TRUE(trusted && foreign);
  httpstest::CertFile ca_file(*ca);
  ASSERT_FALSE(ca_file.path().empty());

  CheckerOptions options;
  options.http.caFile = ca_file.path();
  Checker checker(Online(), options);
  const auto bg = ctx::Context::Background();
  EXPECT_TRUE(checker.TestConnection(bg, (*trusted)->Url("/check")));
  EXPECT_TRUE(
      checker.TestConnection(bg, "https://localhost:" + std::to_string((*trusted)->port())));
  // A server whose certificate comes from elsewhere is refused before any request.
  EXPECT_FALSE(checker.TestConnection(bg, (*foreign)->Url("/check")));
  // The system's authorities know nothing of the test's.
  EXPECT_FALSE(Checker(Online()).TestConnection(bg, (*trusted)->Url("/check")));
  EXPECT_EQ((*trusted)->requests(), 2);
  EXPECT_EQ((*foreign)->requests(), 0);
  EXPECT_TRUE(no_cache);
}

TEST(HttpClientTest, ReadsAtMostTheBodyLimit) {
  CheckServer server;
  HttpClient client;
  const auto large = client.Get(ctx::Context::Background(), server.Url("/large"), {});
  ASSERT_TRUE(large.has_value()) << large.error();
  EXPECT_EQ(large->status, 200);
  EXPECT_EQ(large->body.size(), 4096u);

  const auto exact = client.Get(ctx::Context::Background(), server.Url("/exact"), {});
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->body, std::string(4096, 'y'));
}

TEST(HttpClientTest, OverallLimitEndsASilentServer) {
  SilentListener silent;
  HttpOptions options;
  options.overallLimit = 300ms;
  options.connectLimit = 300ms;
  HttpClient client(options);
  const auto answer = client.Get(ctx::Context::Background(),
                                 "http://127.0.0.1:" + std::to_string(silent.port()) + "/", {});
  EXPECT_FALSE(answer.has_value());
}

TEST(TestConnectionTest, EndsWhenContextEndsDuringRequest) {
  SilentListener silent;
  Checker checker(Online());
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";

  ctx::Scope already(ctx::Context::Background());
  already.Cancel();
  EXPECT_FALSE(checker.TestConnection(already.context(), url));

  // The request would otherwise wait the full 15-second limit.
  ctx::Scope timed(ctx::Context::Background(), 200ms);
  const auto start = Clock::now();
  EXPECT_FALSE(checker.TestConnection(timed.context(), url));
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(WaitForConnectionTest, ReturnsWhenConnectedOrCancelled) {
  CheckServer server;
  SilentListener silent;
  Checker checker(Online());
  EXPECT_TRUE(checker.WaitForConnection(ctx::Context::Background(), server.Url("/status/503")));

  // Cancelled while a request hangs.
  ctx::Scope scope(ctx::Context::Background());
  std::atomic<bool> result = true;
  const auto start = Clock::now();
  std::thread waiter([&] {
    result = checker.WaitForConnection(scope.context(),
                                       "http://127.0.0.1:" + std::to_string(silent.port()) + "/");
  });
  std::this_thread::sleep_for(300ms);
  scope.Cancel();
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(WaitForConnectionTest, StopsRetryingWhenContextEnds) {
  // Without a network every attempt fails at once; the wait between attempts
  // must still end with the context.
  Checker checker(Fake({kLoopback}));
  ctx::Scope scope(ctx::Context::Background(), 1500ms);
  EXPECT_FALSE(checker.WaitForConnection(scope.context(), "http://127.0.0.1:1/"));
  EXPECT_TRUE(scope.context().Done());
}

TEST(DialTargetTest, PortFromUrlOrScheme) {
  struct Case {
    std::string url;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"https://front.example", "front.example:443"},
      {"https://front.example/path?q=1", "front.example:443"},
      {"http://front.example", "front.example:80"},
      {"http://front.example:8080/x", "front.example:8080"},
      {"HTTPS://Front.Example:8443", "front.example:8443"},
      {"ws://front.example", "front.example:80"},
      {"https://[::1]", "[::1]:443"},
      {"http://[::1]:8080", "[::1]:8080"},
      {"http://user:pw@127.0.0.1:81", "127.0.0.1:81"},
      {"http:///no-host", std::nullopt},
      {"/relative/path", std::nullopt},
      {"mailto:someone", std::nullopt},
      {"http://front.example:99999", std::nullopt},
      {"http://front.example:0", std::nullopt},
      {"http://front.example:http", std::nullopt},
      {"http://[::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto target = DialTargetOf(c.url);
    if (!c.address) {
      EXPECT_FALSE(target.has_value()) << c.url;
      continue;
    }
    ASSERT_TRUE(target.has_value()) << c.url;
    EXPECT_EQ(target->Address(), *c.address) << c.url;
  }
}

TEST(ReachableTest, ConnectsWithoutSendingARequest) {
  CheckServer v4;
  CheckServer v6("::1");
  Checker checker(Fake({kLoopback}));  // reachability does not look at interfaces
  EXPECT_TRUE(checker.Reachable(v4.Url("/")));
  EXPECT_TRUE(checker.Reachable(v6.Url("/")));
  EXPECT_TRUE(checker.Reachable("https://localhost:" + std::to_string(v4.port()) + "/"));
  EXPECT_FALSE(checker.Reachable("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/"));
  EXPECT_FALSE(checker.Reachable("http://[::1]:" + std::to_string(ClosedPort(AF_INET6)) + "/"));
  EXPECT_FALSE(checker.Reachable("/no/host"));
  // Give the servers a moment: a request would have been counted by now.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(v4.requests() + v6.requests(), 0);
}

// A resolver that never answers until the test lets it go (or, as a guard
// against a hang, a long while has passed). It outlives every Checker that
// uses it, as a worker still blocked in it must.
class DeadResolver {
 public:
  Resolver Get() {
    return [state = state_](
               const std::string& host,
               std::uint16_t) -> std::expected<std::vector<ResolvedAddress>, std::string> {
      std::unique_lock lock(state->mu);
      ++state->calls;
      state->cv.notify_all();
      state->cv.wait_for(lock, 10s, [&] { return state->released; });
      ++state->finished;
      state->cv.notify_all();
      return std::unexpected("lookup " + host + ": no answer");
    };
  }
  // Lets every blocked lookup end and waits until they have.
  void ReleaseAndJoin() {
    std::unique_lock lock(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
    state_->cv.wait(lock, [&] { return state_->finished == state_->calls; });
  }
  int finished() const {
    std::lock_guard lock(state_->mu);
    return state_->finished;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int calls = 0;
    int finished = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(ReachableTest, AResolverThatNeverAnswersDoesNotHoldItUp) {
  DeadResolver resolver;
  {
    CheckerOptions options;
    options.dialLimit = 200ms;
    options.resolve = resolver.Get();
    Checker checker(Online(), options);
    // Names and literal addresses alike go through the resolver.
    EXPECT_FALSE(checker.Reachable("https://front.example/"));
    EXPECT_FALSE(checker.Reachable("http://127.0.0.1:8080/"));
    // Both answers came while the lookups were still blocked.
    EXPECT_EQ(resolver.finished(), 0);
  }
  // The abandoned lookups end later without the checker that started them.
  resolver.ReleaseAndJoin();
}

TEST(ReachableTest, ResolvedAddressesAreTriedInOrder) {
  CheckServer server;
  const Resolver resolve =
      [&](const std::string& host,
          std::uint16_t port) -> std::expected<std::vector<ResolvedAddress>, std::string> {
    if (host != "front.example") return std::unexpected("lookup " + host + ": no such host");
    std::vector<ResolvedAddress> out;
    // A closed port first, then the server: the second address must be tried.
    for (const int p : {ClosedPort(), static_cast<int>(port)}) {
      ResolvedAddress a{.family = AF_INET, .length = sizeof(sockaddr_in)};
      auto& in = reinterpret_cast<sockaddr_in&>(a.address);
      in.sin_family = AF_INET;
      in.sin_port = htons(static_cast<std::uint16_t>(p));
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      out.push_back(a);
    }
    return out;
  };
  CheckerOptions options;
  options.resolve = resolve;
  Checker checker(Online(), options);
  EXPECT_TRUE(checker.Reachable("http://front.example:" + std::to_string(server.port()) + "/"));
  EXPECT_FALSE(checker.Reachable("http://other.example:" + std::to_string(server.port()) + "/"));
}

}  // namespace
}  // namespace kestru::netcheck
