#include "launcher/internal/webview/cdp_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::webview {
namespace {

// The browser side of the pipe, played by the test.
class CdpPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(toPeer, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromPeer, O_CLOEXEC), 0);
  }
  void TearDown() override {
    for (int fd : {toPeer[0], fromPeer[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  std::string ReadMessage() {
    for (;;) {
      if (const auto end = received.find('\0'); end != std::string::npos) {
        std::string text = received.substr(0, end);
        received.erase(0, end + 1);
        return text;
      }
      char chunk[64 * 1024];
      const ssize_t n = ::read(toPeer[0], chunk, sizeof chunk);
      if (n <= 0) return std::exchange(received, {});
      received.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void Write(std::string_view text) {
    ASSERT_EQ(::write(fromPeer[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  int toPeer[2], fromPeer[2];
  std::string received;
};

TEST_F(CdpPipeTest, MatchesRepliesAndSplitsMessagesAcrossReads) {
  std::promise<std::string> event;
  std::promise<std::expected<nlohmann::json, std::string>> first, second;
  CdpPipe pipe(
      toPeer[1], fromPeer[0],
      [&](const std::string& method, const nlohmann::json& params, const std::string& session) {
        event.set_value(method + " " + params.dump() + " " + session);
      },
      nullptr);
  pipe.Send("A.one", {{"x", 1}}, "", [&](auto r) { first.set_value(std::move(r)); });
  pipe.Send("B.two", nlohmann::json::object(), "S1",
            [&](auto r) { second.set_value(std::move(r)); });
  EXPECT_EQ(ReadMessage(), R"({"id":1,"method":"A.one","params":{"x":1}})");
  EXPECT_EQ(ReadMessage(), R"({"id":2,"method":"B.two","params":{},"sessionId":"S1"})");
  // Answers out of order, one message split over two writes.
  Write(R"({"id":2,"error":{"code":-32000,"message":"nope"}})");
  Write(std::string_view("\0{\"method\":\"E.v\",\"params\":{\"k\":true},\"sess", 42));
  Write(std::string_view("ionId\":\"S1\"}\0{\"id\":1,\"result\":{\"ok\":1}}\0", 40));
  EXPECT_EQ(second.get_future().get().error(), "nope");
  EXPECT_EQ(event.get_future().get(), R"(E.v {"k":true} S1)");
  EXPECT_EQ(first.get_future().get().value(), (nlohmann::json{{"ok", 1}}));
}

TEST_F(CdpPipeTest, PendingCallsFailWhenTheBrowserGoesAway) {
  std::promise<void> closed;
  std::promise<std::expected<nlohmann::json, std::string>> reply;
  CdpPipe pipe(
      toPeer[1], fromPeer[0], [](auto&&...) {}, [&] { closed.set_value(); });
  pipe.Send("A.b", nlohmann::json::object(), "", [&](auto r) { reply.set_value(std::move(r)); });
  ::close(std::exchange(fromPeer[1], -1));
  closed.get_future().wait();
  EXPECT_EQ(reply.get_future().get().error(), "browser connection closed");
  EXPECT_TRUE(pipe.Closed());
  bool failed = false;
  EXPECT_FALSE(pipe.Send("A.c", nlohmann::json::object(), "", [&](auto r) { failed = !r; }));
  EXPECT_TRUE(failed);
}

// A browser that is slow to read still gets every command, whole and in
// order, while the senders never wait for it.
TEST_F(CdpPipeTest, QueuedCommandsReachASlowReaderInOrder) {
  CdpPipe pipe(
      toPeer[1], fromPeer[0], [](auto&&...) {}, nullptr);
  const std::string filler(8 * 1024, 'x');
  constexpr int kCount = 100;  // far more than the pipe holds
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(pipe.Send("A.b", {{"n", i}, {"filler", filler}}, "", nullptr)) << i;
  }
  for (int i = 0; i < kCount; ++i) {
    const auto message = nlohmann::json::parse(ReadMessage(), nullptr, false);
    ASSERT_TRUE(message.is_object()) << i;
    EXPECT_EQ(message.value("id", 0), i + 1);
    EXPECT_EQ(message["params"].value("n", -1), i);
    EXPECT_EQ(message["params"].value("filler", ""), filler);
  }
}

// A browser that stops reading: every send returns at once, and once the
// queue's bound is reached the connection ends as if the browser had gone.
TEST_F(CdpPipeTest, BrowserThatStopsReadingIsAFailureNotAHang) {
  std::promise<void> closed;
  constexpr std::size_t kBound = 1024 * 1024;
  CdpPipe pipe(
      toPeer[1], fromPeer[0], [](auto&&...) {}, [&] { closed.set_value(); }, kBound);
  std::vector<std::string> errors;
  std::mutex mu;
  const std::string filler(16 * 1024, 'x');
  // What the pipe itself holds, then the bound, then some.
  const int limit = static_cast<int>((kBound + 1024 * 1024) / filler.size());
  int sent = 0;
  while (sent < limit && pipe.Send("A.b", {{"filler", filler}}, "", [&](auto r) {
    std::lock_guard lock(mu);
    errors.push_back(r ? std::string("answered") : r.error());
  })) {
    ++sent;
  }
  EXPECT_LT(sent, limit);
  EXPECT_GT(sent, 1);
  closed.get_future().wait();
  EXPECT_TRUE(pipe.Closed());
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(errors.size(), static_cast<std::size_t>(sent) + 1);
    for (const auto& e : errors) EXPECT_EQ(e, "the browser stopped reading its commands");
  }
  EXPECT_FALSE(pipe.Send("A.c", nlohmann::json::object(), "", nullptr));
}

// Events as the pipe hands them over, from its reader thread.
struct EventLog {
  void Add(const std::string& method, const nlohmann::json& params) {
    std::lock_guard lock(mu);
    events.push_back(method + " " + params.dump());
  }
  std::size_t Size() {
    std::lock_guard lock(mu);
    return events.size();
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::vector<std::string> events;
};

// A browser (or a page through it) that sends one message without end: the
// connection fails as soon as the message is longer than the bound, not
// after the reader has taken whatever the peer wrote.
TEST_F(CdpPipeTest, OverLongMessageIsABrowserFailureOnceItPassesTheBound) {
  constexpr std::size_t kBound = 256 * 1024;
  constexpr std::size_t kGiveUpAfter = 16 * kBound;
  std::atomic<bool> closed{false};
  std::promise<std::expected<nlohmann::json, std::string>> reply;
  CdpPipe pipe(
      toPeer[1], fromPeer[0], [](auto&&...) {}, [&] { closed = true; }, CdpPipe::kMaxQueuedBytes,
      kBound);
  pipe.Send("A.b", nlohmann::json::object(), "", [&](auto r) { reply.set_value(std::move(r)); });
  ASSERT_EQ(::fcntl(fromPeer[1], F_SETFL, O_NONBLOCK), 0);
  Write(R"({"method":"E.v","params":{"s":")");
  const std::string filler(4096, 'x');
  std::size_t written = 0;
  while (!closed && written < kGiveUpAfter) {
    const ssize_t n = ::write(fromPeer[1], filler.data(), filler.size());
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else {
      // Full: wait until the reader takes some, or has given up.
      pollfd out{fromPeer[1], POLLOUT, 0};
      ::poll(&out, 1, 100);
    }
  }
  ASSERT_TRUE(closed) << "still reading after " << written << " bytes";
  // What the pipe and one read hold beyond the bound, no more.
  EXPECT_LT(written, kBound + 512 * 1024);
  EXPECT_TRUE(pipe.Closed());
  EXPECT_EQ(reply.get_future().get().error(), "the browser sent an over-long message");
}

// The reader keeps what it has looked at: a message as long as the bound
// allows, in many small pieces, arrives whole; so do messages split between
// two writes at every position.
TEST_F(CdpPipeTest, MessagesArriveWholeHoweverTheyAreCut) {
  const std::string head = R"({"method":"E.big","params":{"s":")", tail = "\"}}";
  constexpr std::size_t kBound = 256 * 1024;
  const std::string big = head + std::string(kBound - head.size() - tail.size(), 'y') + tail;
  ASSERT_EQ(big.size(), kBound);
  EventLog log;
  std::atomic<bool> closed{false};
  CdpPipe pipe(
      toPeer[1], fromPeer[0],
      [&](const std::string& method, const nlohmann::json& params, const std::string&) {
        log.Add(method, params);
      },
      [&] { closed = true; }, CdpPipe::kMaxQueuedBytes, kBound);

  const std::string text = big + std::string(1, '\0');
  for (std::size_t at = 0; at < text.size(); at += 997) {
    Write(std::string_view(text).substr(at, 997));
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return log.Size() == 1 || closed; }));
  auto events = log.Take();
  ASSERT_EQ(events.size(), 1u);
  const std::string body(big.size() - head.size() - tail.size(), 'y');
  const nlohmann::json params{{"s", body}};
  EXPECT_EQ(events[0], "E.big " + params.dump());

  const std::string pair = std::string(R"({"method":"E.one","params":{"n":1}})") + '\0' +
                           R"({"method":"E.two","params":{"n":2}})" + '\0';
  for (std::size_t cut = 0; cut <= pair.size(); ++cut) {
    Write(std::string_view(pair).substr(0, cut));
    Write(std::string_view(pair).substr(cut));
  }
  const std::size_t want = 2 * (pair.size() + 1);
  ASSERT_TRUE(testsupport::Eventually([&] { return log.Size() >= want || closed; }));
  events = log.Take();
  ASSERT_EQ(events.size(), want);
  for (std::size_t i = 0; i < want; i += 2) {
    EXPECT_EQ(events[i], R"(E.one {"n":1})") << i;
    EXPECT_EQ(events[i + 1], R"(E.two {"n":2})") << i;
  }
  EXPECT_FALSE(closed);
}

}  // namespace
}  // namespace kestru::webview
