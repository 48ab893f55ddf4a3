#include "launcher/feed/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

namespace kestru::feed {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

Time At(std::int64_t unix_seconds, std::int64_t millis = 0) {
  return Time(seconds(unix_seconds) + milliseconds(millis));
}

Snapshot Active(std::string session, Time ts, double proxy_rtt = 20) {
  Snapshot s;
  s.state = "active";
  s.display = "both";
  s.ts = ts;
  s.session = Session{std::move(session), "", std::nullopt};
  s.proxy = Route{.rtt = proxy_rtt, .className = "normal"};
  return s;
}

struct Answer {
  long status = 0;
  std::string headers;
  std::string body;
};

std::size_t Append(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request through libcurl. `host` replaces the Host header when set.
Answer Fetch(int port, const std::string& path, const std::string& method = "GET",
             std::optional<std::string> host = std::nullopt) {
  Answer answer;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_slist* headers = nullptr;
  if (host) headers = curl_slist_append(headers, ("Host: " + *host).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  const CURLcode rc = curl_easy_perform(curl);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

struct Event {
  std::string name;  // "retry", "ping", or the event's name
  std::string data;
};

// Reads /v1/stream through libcurl on a thread of its own and splits what
// arrives into events.
class StreamReader {
 public:
  explicit StreamReader(int port) : thread_([this, port] { Run(port); }) {}
  ~StreamReader() {
    RequestStop();
    thread_.join();
  }
  // libcurl looks at this about once a second; asking many readers first
  // lets them all stop within that second.
  void RequestStop() { stop_ = true; }

  // Waits until at least `n` events arrived; returns a copy of them.
  std::vector<Event> WaitFor(std::size_t n, milliseconds wait = milliseconds(10000)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return events_.size() >= n; });
    return events_;
  }
  // Waits for a snapshot event whose "seq" is `seq`.
  bool WaitForSeq(std::uint64_t seq, milliseconds wait = milliseconds(10000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return lastSeq_ == seq; });
  }
  std::string headers() {
    std::lock_guard lock(mu_);
    return headers_;
  }

 private:
  static std::size_t OnData(char* data, std::size_t size, std::size_t n, void* self) {
    static_cast<StreamReader*>(self)->Feed(std::string_view(data, size * n));
    return size * n;
  }
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* reader = static_cast<StreamReader*>(self);
    std::lock_guard lock(reader->mu_);
    reader->headers_.append(data, size * n);
    return size * n;
  }
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<StreamReader*>(self)->stop_ ? 1 : 0;
  }

  void Feed(std::string_view data) {
    std::lock_guard lock(mu_);
    buffer_.append(data);
    for (auto end = buffer_.find("\n\n"); end != std::string::npos; end = buffer_.find("\n\n")) {
      const std::string block = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      Event e;
      if (block.starts_with("retry: ")) {
        e = {"retry", block.substr(7)};
      } else if (block == ": ping") {
        e = {"ping", ""};
      } else {
        const auto nl = block.find('\n');
        e.name = block.substr(7, nl - 7);  // after "event: "
        e.data = block.substr(nl + 7);     // after "\ndata: "
        // "seq" is the second key; a full parse of every event would make
        // this reader the slowest part of the test.
        if (e.name == "snapshot")
          lastSeq_ = std::stoull(e.data.substr(e.data.find(R"("seq":)") + 6));
      }
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }

  void Run(int port) {
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/stream";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
  }

  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string headers_;
  std::string buffer_;
  std::vector<Event> events_;
  std::uint64_t lastSeq_ = 0;
  std::thread thread_;
};

// A feed server listening on an ephemeral port for the length of a test.
class FeedServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options = {}) {
    server_ = std::make_unique<Server>("quandrel/9.9.9", options);
    std::promise<int> listening;
    auto port = listening.get_future();
    serve_ = std::thread([this, &listening] {
      auto result =
          server_->ListenAndServe(scope_.context(), {0}, [&](int p) { listening.set_value(p); });
      EXPECT_TRUE(result) << result.error();
    });
    port_ = port.get();
  }
  void TearDown() override {
    scope_.Cancel();
    if (serve_.joinable()) serve_.join();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  ctx::Scope scope_{ctx::Context::Background()};
  std::unique_ptr<Server> server_;
  std::thread serve_;
  int port_ = 0;
};

TEST_F(FeedServerTest, HelloAndSnapshotAnswerJsonWithTheGuardHeaders) {
  Start();
  const Answer hello = Fetch(port_, "/v1/hello");
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, R"({"service":"overlayfeed","protocol":1,"server":"quandrel/9.9.9"})"
                        "\n");
  EXPECT_THAT(hello.headers, HasSubstr("Content-Type: application/json; charset=utf-8\r\n"));
  EXPECT_THAT(hello.headers, HasSubstr("Cache-Control: no-store\r\n"));
  EXPECT_THAT(hello.headers, HasSubstr("X-Content-Type-Options: nosniff\r\n"));

  const Answer snapshot = Fetch(port_, "/v1/snapshot");
  const auto json = nlohmann::json::parse(snapshot.body);
  EXPECT_EQ(json["seq"], 1);
  EXPECT_EQ(json["state"], "idle");
  EXPECT_EQ(json["paths"], nlohmann::json::array());

  server_->Publish(Active("s1", At(1000)));
  EXPECT_EQ(nlohmann::json::parse(Fetch(port_, "/v1/snapshot").body)["seq"], 2);

  const Answer head = Fetch(port_, "/v1/hello", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(FeedServerTest, GuardAnswersOnlyLoopbackNamesWithTheServersPort) {
  Start();
  const std::string port = std::to_string(port_);
  const std::string other = std::to_string(port_ == 65535 ? 1 : port_ + 1);
  struct Case {
    std::string method;
    std::optional<std::string> host;
    long want;
  } cases[] = {
      {"GET", "127.0.0.1:" + port, 200},
      {"GET", "localhost:" + port, 200},
      {"GET", "[::1]:" + port, 200},
      {"GET", "127.0.0.1", 403},
      {"GET", "LOCALHOST:" + port, 403},
      {"GET", "localhost:" + other, 403},
      {"GET", "localhost:0" + port, 403},
      {"GET", "evil.example:" + port, 403},
      {"GET", "127.0.0.2:" + port, 403},
      {"GET", "::1:" + port, 403},
      {"GET", "", 403},
      {"POST", "127.0.0.1:" + port, 405},
      {"POST", "evil.example", 405},
      {"DELETE", std::nullopt, 405},
      {"OPTIONS", std::nullopt, 405},
  };
  for (const auto& c : cases) {
    const Answer a = Fetch(port_, "/v1/hello", c.method, c.host);
    EXPECT_EQ(a.status, c.want) << c.method << " " << c.host.value_or("(default)");
    if (c.want == 405) {
      EXPECT_THAT(a.headers, HasSubstr("Allow: GET, HEAD\r\n"));
      EXPECT_EQ(a.body, "method not allowed\n");
    }
    if (c.want == 403) {
      EXPECT_EQ(a.body, "forbidden\n");
    }
  }
  EXPECT_EQ(Fetch(port_, "/v1/other").status, 404);
  EXPECT_EQ(Fetch(port_, "/v1/hello/").status, 404);
}

TEST_F(FeedServerTest, HeadOfTheStreamAnswersItsHeadersOnly) {
  Start();
  const Answer a = Fetch(port_, "/v1/stream", "HEAD");
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(a.headers, HasSubstr("Content-Type: text/event-stream; charset=utf-8\r\n"));
  EXPECT_THAT(a.headers, HasSubstr("Connection: keep-alive\r\n"));
  EXPECT_EQ(a.body, "");
}

TEST_F(FeedServerTest, StreamSendsRetryHistorySnapshotThenPublicationsAndPings) {
  ServerOptions options;
  options.pingInterval = milliseconds(300);
  Start(options);
  server_->Publish(Active("s1", At(1000)));
  StreamReader reader(port_);
  auto events = reader.WaitFor(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "retry");
  EXPECT_EQ(events[0].data, "2000");
  EXPECT_EQ(events[1].name, "history");
  EXPECT_EQ(events[1].data, R"({"v":1,"window":120,"samples":[{"t":1000,"proxy":20,"direct":null,)"
                            R"("proxyClass":"normal"}]})");
  EXPECT_EQ(events[2].name, "snapshot");
  EXPECT_EQ(nlohmann::json::parse(events[2].data)["seq"], 2);
  EXPECT_THAT(reader.headers(), HasSubstr("text/event-stream; charset=utf-8"));

  server_->Publish(Active("s1", At(1001)));
  ASSERT_TRUE(reader.WaitForSeq(3));
  events = reader.WaitFor(5);
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[3].name, "snapshot");
  EXPECT_EQ(events[4].name, "ping");
  for (std::size_t i = 3; i < events.size(); ++i) EXPECT_NE(events[i].name, "history");
}

// Connects to the feed, sends `request` and reads until `needle` arrived,
// the server closed, or 5 seconds passed.
class RawStream {
 public:
  RawStream(int port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    }
  }
  ~RawStream() { ::close(fd_); }
  const std::string& ReadUntil(std::string_view needle) {
    const auto deadline = http::Clock::now() + seconds(5);
    while (!closed_ && received_.find(needle) == std::string::npos &&
           http::Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[8192];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
      } else {
        received_.append(buf, static_cast<std::size_t>(n));
      }
    }
    return received_;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

TEST_F(FeedServerTest, StreamIsChunkedForHttp11AndUnframedUntilCloseForHttp10) {
  Start();
  struct Case {
    std::string version;
    bool chunked;
    std::string connection;
  } cases[] = {
      {"HTTP/1.1", true, "keep-alive"},
      {"HTTP/1.0", false, "close"},
  };
  std::vector<std::unique_ptr<RawStream>> streams;
  for (const auto& c : cases) {
    streams.push_back(std::make_unique<RawStream>(
        port_, "GET /v1/stream " + c.version + "\r\nHost: " + Host() + "\r\n\r\n"));
    const std::string got = streams.back()->ReadUntil("event: snapshot");
    const auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.version << ": " << got;
    const std::string head = got.substr(0, end + 2);
    const std::string body = got.substr(end + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_THAT(head, HasSubstr("Connection: " + c.connection + "\r\n")) << c.version;
    EXPECT_EQ(head.find("Transfer-Encoding") != std::string::npos, c.chunked) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    // Unframed, the events follow the head as they are.
    EXPECT_EQ(body.starts_with("retry: 2000\n\n"), !c.chunked) << c.version << ": " << body;
    EXPECT_EQ(body.starts_with("d\r\nretry: 2000\n\n\r\n"), c.chunked) << c.version;
  }
  server_->Publish(Active("s1", At(1000)));
  for (auto& s : streams) EXPECT_THAT(s->ReadUntil(R"("seq":2)"), HasSubstr(R"("seq":2)"));
  // The end of an unframed stream is the end of the connection.
  scope_.Cancel();
  serve_.join();
  for (auto& s : streams) {
    s->ReadUntil("never sent");
    EXPECT_TRUE(s->closed());
  }
}

TEST_F(FeedServerTest, BurstOfPublicationsEndsWithTheNewestSnapshot) {
  Start();
  StreamReader reader(port_);
  reader.WaitFor(3);
  for (int i = 0; i < 200; ++i) server_->Publish(Active("s1", At(1000 + i)));
  ASSERT_TRUE(reader.WaitForSeq(201));
  // Signals coalesce: never more events than publications.
  EXPECT_LE(reader.WaitFor(0).size(), 3u + 200u);
}

TEST_F(FeedServerTest, StalledConsumerDoesNotHoldUpPublishingOrOthers) {
  ServerOptions options;
  options.writeTimeout = milliseconds(300);
  Start(options);
  // Connects with a tiny receive window and never reads.
  const int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 2048;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /v1/stream HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n";
  ::send(stalled, request.data(), request.size(), 0);

  StreamReader reader(port_);
  reader.WaitFor(3);
  Snapshot big = Active("s1", At(1000));
  big.paths.push_back(Path{std::vector<std::string>(2000, "relay-node-name"), {}});
  std::uint64_t seq = 1;
  const auto start = http::Clock::now();
  for (int i = 0; i < 100; ++i) {
    big.ts = At(1000 + i);
    server_->Publish(big);
    ++seq;
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_LT(http::Clock::now() - start, seconds(5));
  EXPECT_TRUE(reader.WaitForSeq(seq));

  // Give the stalled stream's write deadline time to pass before draining:
  // reading makes room, which would let a still-blocked write go on.
  std::this_thread::sleep_for(options.writeTimeout * 6);
  // The stalled stream was ended: draining it reaches the end.
  bool closed = false;
  char buf[65536];
  const auto deadline = http::Clock::now() + seconds(10);
  while (!closed && http::Clock::now() < deadline) {
    pollfd p{stalled, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    closed = ::recv(stalled, buf, sizeof buf, 0) <= 0;
  }
  EXPECT_TRUE(closed);
  ::close(stalled);
}

TEST_F(FeedServerTest, ManyStreamsAllReceiveEachPublication) {
  Start();
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (int i = 0; i < 60; ++i) readers.push_back(std::make_unique<StreamReader>(port_));
  for (auto& r : readers) ASSERT_EQ(r->WaitFor(3).size(), 3u);
  server_->Publish(Active("s1", At(1000)));
  server_->Publish(Active("s1", At(1001)));
  for (auto& r : readers) EXPECT_TRUE(r->WaitForSeq(3));
  for (auto& r : readers) r->RequestStop();
}

TEST_F(FeedServerTest, EndOfScopeClosesOpenStreams) {
  Start();
  StreamReader reader(port_);
  reader.WaitFor(3);
  const auto start = http::Clock::now();
  scope_.Cancel();
  serve_.join();
  EXPECT_LT(http::Clock::now() - start, seconds(5));
}

TEST(FeedHistoryTest, PublishKeepsOneSamplePerSecondAndResetsOnSessionChange) {
  Server server("x");
  server.Publish(Active("s1", At(1000, 100)));
  server.Publish(Active("s1", At(1000, 900)));  // same second: kept out
  EXPECT_EQ(server.History().samples.size(), 1u);
  server.Publish(Active("s1", At(1001)));
  EXPECT_EQ(server.History().samples.size(), 2u);
  server.Publish(Active("s2", At(1002)));  // another session starts afresh
  ASSERT_EQ(server.History().samples.size(), 1u);
  EXPECT_EQ(server.History().samples[0].t, 1002);

  Snapshot connecting;
  connecting.state = "connecting";
  connecting.session = Session{"s2", "", std::nullopt};
  server.Publish(connecting);  // same session, no sample: history stays
  EXPECT_EQ(server.History().samples.size(), 1u);

  server.Publish(Snapshot{});  // idle empties it
  EXPECT_TRUE(server.History().samples.empty());
  EXPECT_EQ(server.Current().seq, 7u);
  EXPECT_EQ(server.Current().state, "idle");
}

TEST(FeedHistoryTest, OldSamplesFallOutOfTheWindow) {
  Server server("x");
  server.Publish(Active("s1", At(1000)));
  server.Publish(Active("s1", At(1100)));
  server.Publish(Active("s1", At(1120)));
  EXPECT_EQ(server.History().samples.size(), 3u);  // 1000 = 1120 - 120 stays
  server.Publish(Active("s1", At(1121)));
  EXPECT_EQ(server.History().samples.front().t, 1100);

  // An older sample is not appended but still trims by its own time.
  server.SetHistory(
      {{10, 1.0, {}, "normal", ""}, {200, 2.0, {}, "normal", ""}, {300, 3.0, {}, "normal", ""}});
  EXPECT_EQ(server.History().samples.size(), 2u);
  EXPECT_EQ(server.History().window, 120);
}

TEST(FeedHistoryTest, PublishIgnoresTheGivenSequenceNumberAndNormalizes) {
  Server server("x");
  Snapshot s;
  s.seq = 99;
  s.v = 5;
  server.Publish(s);
  EXPECT_EQ(server.Current().seq, 2u);
  EXPECT_EQ(server.Current().v, 1);
  EXPECT_EQ(server.Current().display, "none");
}

TEST(FeedListenTest, TakesTheFirstFreePortAndReportsWhenNoneIs) {
  auto busy = http::ListenTcp4("127.0.0.1", 0);
  ASSERT_TRUE(busy);
  auto free_probe = http::ListenTcp4("127.0.0.1", 0);
  ASSERT_TRUE(free_probe);
  const int free_port = free_probe->port();
  free_probe->Close();

  auto l = Listen({busy->port(), free_port});
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(l->port(), free_port);

  EXPECT_EQ(Listen({}).error(), "no ports configured");
  const std::string p = std::to_string(busy->port());
  EXPECT_EQ(Listen({busy->port(), free_port}).error(),
            "overlay feed: no free port in [" + p + " " + std::to_string(free_port) +
                "]: listen tcp 127.0.0.1:" + p +
                ": bind: address already in use\nlisten tcp 127.0.0.1:" +
                std::to_string(free_port) + ": bind: address already in use");

  Server server("x");
  ctx::Scope scope(ctx::Context::Background());
  bool told = false;
  auto result = server.ListenAndServe(scope.context(), {busy->port()}, [&](int) { told = true; });
  EXPECT_FALSE(result);
  EXPECT_FALSE(told);
}

}  // namespace
}  // namespace kestru::feed
