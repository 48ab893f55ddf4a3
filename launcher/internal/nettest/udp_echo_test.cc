// UDP echo's logic over a made-up link: what the receiver makes of replies,
// of the network's errors between them, and of a link that cannot open.

#include "launcher/internal/nettest/udp_echo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "launcher/internal/nettest/pingd_wire.h"
#include "launcher/internal/nettest/service.h"

namespace kestru::nettest {
namespace {

// Answers each echo request at once with `copies` replies, after first
// reporting the network errors in `errorsBefore` (each once).
class FakeLink final : public DatagramLink {
 public:
  FakeLink(int copies, std::vector<int> errorsBefore)
      : copies_(copies), errors_(errorsBefore.begin(), errorsBefore.end()) {}

  bool send(std::span<const std::uint8_t> datagram) override {
    std::lock_guard lock(mu_);
    for (int i = 0; i < copies_; ++i) {
      inbox_.emplace_back(datagram.begin(), datagram.end());
      inbox_.back()[0] = 0xA0;
    }
    cv_.notify_all();
    return true;
  }
  std::expected<Datagram, ReceiveError> receive(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !errors_.empty() || !inbox_.empty(); });
    if (closed_) return std::unexpected(ReceiveError{.closed = true});
    if (!errors_.empty()) {
      const int code = errors_.front();
      errors_.pop_front();
      return std::unexpected(ReceiveError{.code = code});
    }
    const auto bytes = std::move(inbox_.front());
    inbox_.pop_front();
    const std::size_t n = std::min(bytes.size(), buffer.size());
    std::copy_n(bytes.begin(), n, buffer.begin());
    return Datagram{n, Clock::now()};
  }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int copies_;
  std::deque<int> errors_;
  std::deque<std::vector<std::uint8_t>> inbox_;
  bool closed_ = false;
};

TEST(UdpEchoLogic, CountsRepliesOverAMadeUpLink) {
  struct Case {
    const char* name;
    int copies;
    std::vector<int> errors;
    int received, duplicated, code;
  };
  const Case cases[] = {
      {"every reply", 1, {}, 20, 0, kOK},
      {"every reply twice", 2, {}, 20, 20, kOK},
      {"network errors between replies are read past",
       1,
       {ECONNREFUSED, EHOSTUNREACH, ENETUNREACH, EACCES, EPERM, ECONNREFUSED},
       20,
       0,
       kOK},
      {"a silent relay", 0, {ECONNREFUSED}, 0, 0, kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s(ServiceDeps{});
    const auto r = UDPEcho(
        s, "", "192.0.2.7", {.ratePerSec = 20, .seconds = 1},
        [&](const PingdEndpoint& to) -> std::expected<std::unique_ptr<DatagramLink>, std::string> {
          EXPECT_EQ(to.ip.String(), "192.0.2.7");
          EXPECT_EQ(to.port, kPingdPort);
          return std::make_unique<FakeLink>(c.copies, c.errors);
        });
    EXPECT_EQ(r.sent, 20);
    EXPECT_EQ(r.received, c.received);
    EXPECT_EQ(r.duplicated, c.duplicated);
    EXPECT_EQ(r.result.code, c.code);
  }
}

class RecordingSink : public logging::RecordSink {
 public:
  void Write(const logging::Record& record) override {
    std::lock_guard lock(mu);
    messages.push_back(record.message);
  }
  std::mutex mu;
  std::vector<std::string> messages;
};

TEST(UdpEchoLogic, EachKindOfNetworkErrorIsNotedOnce) {
  auto sink = std::make_shared<RecordingSink>();
  ServiceDeps deps;
  deps.log = logging::Logger(sink, logging::Level::kInfo);
  Service s(std::move(deps));
  const std::vector<int> errors = {ECONNREFUSED, EHOSTUNREACH, ECONNREFUSED, EHOSTUNREACH, EACCES};
  const auto r = UDPEcho(
      s, "", "192.0.2.7", {.ratePerSec = 5, .seconds = 1},
      [&](const PingdEndpoint&) -> std::expected<std::unique_ptr<DatagramLink>, std::string> {
        return std::make_unique<FakeLink>(1, errors);
      });
  EXPECT_EQ(r.received, 5);
  std::lock_guard lock(sink->mu);
  EXPECT_EQ(std::count(sink->messages.begin(), sink->messages.end(),
                       "network error on a relay link; reading on"),
            3);
}

TEST(UdpEchoLogic, LinkThatCannotOpenIsUnavailableAndFreesTheKind) {
  Service s(ServiceDeps{});
  const auto refuse =
      [](const PingdEndpoint&) -> std::expected<std::unique_ptr<DatagramLink>, std::string> {
    return std::unexpected(std::string("socket: no buffers"));
  };
  for (int i = 0; i < 2; ++i) {
    const auto r = UDPEcho(s, "", "192.0.2.7:9", {.ratePerSec = 1, .seconds = 1}, refuse);
    EXPECT_EQ(r.result.code, kUnavailable);
    EXPECT_EQ(r.result.message, "socket: no buffers");
    EXPECT_EQ(r.sent, 0);
  }
}

}  // namespace
}  // namespace kestru::nettest
