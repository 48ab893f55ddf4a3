#include "launcher/feed/http.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::feed::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A plain TCP client for loopback, so the tests control every byte.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }

  bool connected() const { return connected_; }
  void Send(std::string_view data) { ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }
  // Reads until `needle` appears in what was received, the peer closes, or
  // the wait runs out; returns everything received so far.
  std::string ReadUntil(std::string_view needle, milliseconds wait = milliseconds(5000)) {
    const auto deadline = Clock::now() + wait;
    while (received_.find(needle) == std::string::npos && !eof_) {
      if (!ReadSome(deadline)) break;
    }
    return received_;
  }
  // Reads until the peer closes; true when it did within `wait`.
  bool WaitClosed(milliseconds wait = milliseconds(5000)) {
    const auto deadline = Clock::now() + wait;
    while (!eof_) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }
  const std::string& received() const { return received_; }
  int fd() const { return fd_; }

 private:
  bool ReadSome(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return true;
    }
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string received_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(Handler handler, ServerOptions options = {}) {
    auto listener = ListenTcp4("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error();
    port_ = listener->port();
    server_ = std::make_unique<Server>(std::move(handler), options);
    serve_ = std::thread([this, l = std::move(*listener)]() mutable {
      auto result = server_->Serve(std::move(l));
      EXPECT_TRUE(result) << result.error();
    });
  }
  void TearDown() override {
    if (server_) server_->Close();
    if (serve_.joinable()) serve_.join();
  }
  static Handler Echo() {
    return [](const Request& r, ResponseWriter& w) {
      w.header().Set("Content-Type", "text/plain");
      w.Write(r.method + " " + r.path + " host=" + r.host.value_or("<none>") +
              " port=" + std::to_string(r.localPort));
    };
  }
  bool WaitForConnections(std::size_t n) {
    return testsupport::Eventually([&] { return server_->OpenConnections() == n; },
                                   milliseconds(5'000), milliseconds(10));
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread serve_;
};

TEST_F(HttpServerTest, AnswersWithLengthAndKeepsTheConnectionForPipelinedRequests) {
  Start(Echo());
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  c.Send(
      "GET /a?x=1 HTTP/1.1\r\nHost: h:1\r\n\r\n"
      "GET /b HTTP/1.1\nHost: h:2\n\n");  // bare line feeds are accepted too
  const std::string got = c.ReadUntil("host=h:2");
  const std::string body_a = "GET /a host=h:1 port=" + std::to_string(port_);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got, HasSubstr("Content-Length: " + std::to_string(body_a.size()) + "\r\n"));
  EXPECT_THAT(got, HasSubstr("\r\n\r\n" + body_a + "HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got, HasSubstr("Date: "));
  EXPECT_THAT(got, HasSubstr("GET /b host=h:2"));
  EXPECT_FALSE(c.WaitClosed(milliseconds(200)));  // kept alive
}

TEST_F(HttpServerTest, HeadAnnouncesTheLengthWithoutABody) {
  Start(Echo());
  RawClient c(port_);
  c.Send("HEAD /x HTTP/1.1\r\nHost: a:1\r\n\r\nGET /y HTTP/1.1\r\nHost: a:1\r\n\r\n");
  const std::string got = c.ReadUntil("GET /y");
  const auto second = got.find("HTTP/1.1 200 OK", 5);
  ASSERT_NE(second, std::string::npos) << got;
  const std::string head = got.substr(0, second);
  EXPECT_THAT(head, HasSubstr("Content-Length: "));
  EXPECT_THAT(head, testing::EndsWith("\r\n\r\n"));
  EXPECT_THAT(head, testing::Not(HasSubstr("HEAD /x")));
}

TEST_F(HttpServerTest, AbsoluteTargetNamesTheHost) {
  Start(Echo());
  RawClient c(port_);
  c.Send("GET http://127.0.0.1:9/v1/x?q HTTP/1.1\r\nHost: evil.example:9\r\n\r\n");
  EXPECT_THAT(c.ReadUntil("port="), HasSubstr("GET /v1/x host=127.0.0.1:9"));
}

TEST_F(HttpServerTest, RejectsBadRequestsAndCloses) {
  ServerOptions options;
  options.maxHeaderBytes = 1024;
  Start(Echo(), options);
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "400"},
      {"GET / HTTP/2.0\r\nHost: a:1\r\n\r\n", "505"},
      {"GET / FTP/1.1\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: a:1\r\nHost: b:1\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", "431"},
      {"GET / HTTP/1.1\r\nX: " + std::string(2000, 'a'), "431"},  // no end in sight
  };
  for (const auto& tc : cases) {
    RawClient c(port_);
    c.Send(tc.request);
    EXPECT_TRUE(c.WaitClosed()) << tc.request;
    EXPECT_THAT(c.received(), StartsWith("HTTP/1.1 " + tc.status)) << tc.request.substr(0, 40);
    EXPECT_THAT(c.received(), HasSubstr("Connection: close"));
  }
}

TEST_F(HttpServerTest, RequestWithABodyIsAnsweredThenClosed) {
  Start(Echo());
  RawClient c(port_);
  c.Send("POST /p HTTP/1.1\r\nHost: a:1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_THAT(c.received(), HasSubstr("Connection: close"));
  EXPECT_THAT(c.received(), HasSubstr("POST /p"));
}

TEST_F(HttpServerTest, HttpOneZeroAndConnectionCloseEndTheConnection) {
  Start(Echo());
  for (const char* request :
       {"GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.1\r\nHost: a:1\r\nConnection: Close\r\n\r\n"}) {
    RawClient c(port_);
    c.Send(request);
    EXPECT_TRUE(c.WaitClosed()) << request;
    EXPECT_THAT(c.received(), HasSubstr("200 OK"));
  }
}

TEST_F(HttpServerTest, SlowRequestHeadIsCutOffAtTheHeaderDeadline) {
  ServerOptions options;
  options.readHeaderTimeout = milliseconds(300);
  Start(Echo(), options);
  // Sending a byte at a time does not extend the deadline.
  RawClient c(port_);
  const auto start = Clock::now();
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    for (char ch : std::string("GET / HTTP/1.1\r\nHost: a:1\r\nX-Slow: aaaaaaaaaaaaaaaa")) {
      if (stop) return;
      c.Send(std::string_view(&ch, 1));
      std::this_thread::sleep_for(milliseconds(30));
    }
  });
  EXPECT_TRUE(c.WaitClosed());
  stop = true;
  trickle.join();
  EXPECT_LT(Clock::now() - start, seconds(3));
  EXPECT_EQ(c.received(), "");

  // A connection that never sends anything is closed as well.
  RawClient silent(port_);
  EXPECT_TRUE(silent.WaitClosed());
}

TEST_F(HttpServerTest, IdleConnectionIsClosedAfterTheIdleLimit) {
  ServerOptions options;
  options.idleTimeout = milliseconds(300);
  options.readHeaderTimeout = seconds(30);
  Start(Echo(), options);
  RawClient c(port_);
  c.Send("GET / HTTP/1.1\r\nHost: a:1\r\n\r\n");
  c.ReadUntil("port=");
  EXPECT_TRUE(c.WaitClosed());
}

std::shared_ptr<const std::string> Text(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

// A handler that pushes three first texts (one of them empty) and then
// `topic` to every request.
Handler Pusher(std::shared_ptr<Topic> topic, Clock::duration idle = Clock::duration::zero()) {
  return [topic = std::move(topic), idle](const Request&, ResponseWriter& w) {
    w.header().Set("Content-Type", "text/event-stream");
    Push push;
    push.first = {Text("first\n"), Text(""), Text("second\n")};
    push.topic = topic;
    push.idleText = "idle\n";
    push.idleInterval = idle;
    w.StartPush(std::move(push));
  };
}

TEST_F(HttpServerTest, PushedStreamSendsFirstTextsThenEachNewerTopicText) {
  auto topic = std::make_shared<Topic>();
  topic->Set(Text("v1\n"), 1);
  Start(Pusher(topic));
  RawClient c(port_);
  c.Send("GET /s HTTP/1.1\r\nHost: a:1\r\n\r\n");
  // Chunks, with the empty text left out (it would end the stream).
  const std::string got = c.ReadUntil("3\r\nv1\n\r\n");
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(got, HasSubstr("\r\n\r\n6\r\nfirst\n\r\n7\r\nsecond\n\r\n3\r\nv1\n\r\n"));
  ASSERT_TRUE(WaitForConnections(1));

  // An older version never replaces a newer one.
  topic->Set(Text("v3\n"), 3);
  topic->Set(Text("v2\n"), 2);
  EXPECT_THAT(c.ReadUntil("v3"), HasSubstr("3\r\nv3\n\r\n"));
  EXPECT_EQ(c.received().find("v2"), std::string::npos);
  EXPECT_EQ(topic->Latest().second, 3u);
}

TEST_F(HttpServerTest, PushedStreamSendsTheIdleTextWhenNothingElseWasSent) {
  auto topic = std::make_shared<Topic>();
  Start(Pusher(topic, milliseconds(200)));
  RawClient c(port_);
  c.Send("GET /s HTTP/1.0\r\n\r\n");
  const std::string got = c.ReadUntil("idle\n");
  // HTTP/1.0 gets the texts as they are and no keep-alive.
  EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(got, HasSubstr("\r\n\r\nfirst\nsecond\nidle\n"));
  EXPECT_THAT(got, testing::Not(HasSubstr("chunked")));
}

TEST_F(HttpServerTest, PushedStreamEndsWhenTheConsumerLeavesOrTheServerCloses) {
  auto topic = std::make_shared<Topic>();
  Start(Pusher(topic));
  {
    RawClient leaving(port_);
    leaving.Send("GET /s HTTP/1.1\r\nHost: a:1\r\n\r\n");
    leaving.ReadUntil("second");
    ASSERT_TRUE(WaitForConnections(1));
  }
  ASSERT_TRUE(WaitForConnections(0));

  RawClient a(port_);
  RawClient b(port_);
  a.Send("GET / HTTP/1.1\r\nHost: a:1\r\n\r\n");
  b.Send("GET / HTTP/1.0\r\n\r\n");
  a.ReadUntil("second");
  b.ReadUntil("second");
  const auto start = Clock::now();
  server_->Close();
  serve_.join();
  EXPECT_LT(Clock::now() - start, seconds(5));
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_EQ(server_->OpenConnections(), 0u);
}

// A newer text may be written on the setter's own thread; one that the
// consumer does not take still ends the stream at its write deadline, though
// nothing else happens afterwards to wake the writer loop.
TEST_F(HttpServerTest, TopicTextThatStallsAStreamEndsItAtTheWriteDeadline) {
  auto topic = std::make_shared<Topic>();
  Start([topic](const Request&, ResponseWriter& w) {
    Push push;
    push.first = {Text("first\n")};
    push.topic = topic;
    push.writeTimeout = milliseconds(200);
    w.StartPush(std::move(push));
  });
  RawClient stalled(port_, 4096);
  stalled.Send("GET /s HTTP/1.1\r\nHost: a:1\r\n\r\n");
  stalled.ReadUntil("first");
  ASSERT_TRUE(WaitForConnections(1));
  topic->Set(Text(std::string(8 << 20, 'x')), 1);
  EXPECT_TRUE(WaitForConnections(0));
}

TEST_F(HttpServerTest, FlushedAnswerIsChunkedOnlyForHttp11) {
  Start([](const Request&, ResponseWriter& w) {
    w.Write("part one;");
    if (!w.Flush()) return;
    w.Write("part two");
  });
  struct Case {
    std::string request;
    std::string body;  // what follows the head
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a:1\r\nConnection: close\r\n\r\n",
       "9\r\npart one;\r\n8\r\npart two\r\n0\r\n\r\n"},
      {"GET / HTTP/1.0\r\n\r\n", "part one;part two"},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    client.Send(c.request);
    EXPECT_TRUE(client.WaitClosed()) << c.request;
    const std::string& got = client.received();
    const auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    EXPECT_EQ(got.substr(end + 4), c.body) << c.request;
  }
}

// Resources whose steps fail on demand.
class FlakyResources final : public Resources {
 public:
  std::atomic<int> threadsToFail = 0;
  std::atomic<int> eventfdsToFail = 0;

  std::expected<std::thread, std::string> StartThread(std::function<void()> fn) override {
    if (threadsToFail.fetch_sub(1) > 0) return std::unexpected("thread: resource unavailable");
    return SystemResources()->StartThread(std::move(fn));
  }
  std::expected<int, std::string> NewEventFd() override {
    if (eventfdsToFail.fetch_sub(1) > 0) return std::unexpected("eventfd: too many open files");
    return SystemResources()->NewEventFd();
  }
};

TEST_F(HttpServerTest, ConnectionWithoutATaskIsRefusedAndTheNextOneServed) {
  auto resources = std::make_shared<FlakyResources>();
  resources->threadsToFail = 2;
  auto listener = ListenTcp4("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  port_ = listener->port();
  server_ = std::make_unique<Server>(Echo(), ServerOptions{}, resources);
  serve_ = std::thread([this, l = std::move(*listener)]() mutable {
    auto result = server_->Serve(std::move(l));
    EXPECT_TRUE(result) << result.error();
  });
  // Refused whether the request came before the refusal or not.
  for (bool send_first : {true, false}) {
    RawClient refused(port_);
    if (send_first) refused.Send("GET /a HTTP/1.1\r\nHost: a:1\r\n\r\n");
    EXPECT_TRUE(refused.WaitClosed());
    EXPECT_THAT(refused.received(), StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_THAT(refused.received(), HasSubstr("Connection: close\r\n"));
  }
  RawClient served(port_);
  served.Send("GET /b HTTP/1.1\r\nHost: a:1\r\n\r\n");
  EXPECT_THAT(served.ReadUntil("port="), HasSubstr("GET /b"));
  ASSERT_TRUE(WaitForConnections(1));

  const auto start = Clock::now();
  server_->Close();
  serve_.join();
  EXPECT_LT(Clock::now() - start, seconds(5));
  EXPECT_EQ(server_->OpenConnections(), 0u);
}

TEST(HttpServerResourcesTest, WithoutItsOwnEventfdsTheServerReportsAndDoesNotHang) {
  for (int fail : {1, 2}) {
    auto resources = std::make_shared<FlakyResources>();
    resources->eventfdsToFail = fail;
    auto listener = ListenTcp4("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    Server server([](const Request&, ResponseWriter&) {}, ServerOptions{}, resources);
    auto served = std::async(std::launch::async, [&, l = std::move(*listener)]() mutable {
      return server.Serve(std::move(l));
    });
    ASSERT_EQ(served.wait_for(seconds(5)), std::future_status::ready) << fail;
    const auto result = served.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "eventfd: too many open files");
    server.Close();
  }
}

TEST_F(HttpServerTest, StalledReaderFailsAtTheWriteDeadlineWithoutHoldingUpOthers) {
  std::atomic<bool> failed = false;
  std::atomic<int> streams = 0;
  const std::string chunk(64 * 1024, 'x');
  Start([&](const Request& r, ResponseWriter& w) {
    ++streams;
    if (r.path == "/fast") {
      w.Write("fast");
      return;
    }
    for (;;) {
      w.SetWriteDeadline(Clock::now() + milliseconds(300));
      w.Write(chunk);
      if (!w.Flush()) break;
    }
    failed = true;
  });
  RawClient stalled(port_, 4096);
  stalled.Send("GET /stall HTTP/1.1\r\nHost: a:1\r\n\r\n");
  // While the stalled stream is blocked on its write, others are served.
  RawClient other(port_);
  other.Send("GET /fast HTTP/1.1\r\nHost: a:1\r\n\r\n");
  EXPECT_THAT(other.ReadUntil("fast"), HasSubstr("200 OK"));
  testsupport::Eventually([&] { return failed.load(); }, milliseconds(5'000), milliseconds(10));
  EXPECT_TRUE(failed);
}

TEST_F(HttpServerTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  ServerOptions options;
  options.maxConnections = 2;
  Start(Echo(), options);
  RawClient a(port_);
  RawClient b(port_);
  ASSERT_TRUE(WaitForConnections(2));
  RawClient c(port_);
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(c.received(), "");
  a.Send("GET / HTTP/1.1\r\nHost: a:1\r\n\r\n");
  EXPECT_THAT(a.ReadUntil("port="), HasSubstr("200 OK"));
}

TEST(ListenTest, ReportsBusyPortsAndInvalidInput) {
  auto first = ListenTcp4("127.0.0.1", 0);
  ASSERT_TRUE(first) << first.error();
  const int port = first->port();
  auto second = ListenTcp4("127.0.0.1", port);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  EXPECT_EQ(ListenTcp4("127.0.0.1", 70000).error(), "listen tcp 127.0.0.1:70000: invalid port");
}

TEST(SignalTest, CoalescesRaises) {
  Signal s;
  EXPECT_FALSE(s.Take());
  s.Raise();
  s.Raise();
  s.Raise();
  EXPECT_TRUE(s.Take());
  EXPECT_FALSE(s.Take());
}

}  // namespace
}  // namespace kestru::feed::http
