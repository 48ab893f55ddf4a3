#include "launcher/internal/webview/cdp_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <vector>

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

}  // namespace
}  // namespace kestru::webview
