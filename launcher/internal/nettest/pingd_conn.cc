#include "launcher/internal/nettest/pingd_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <span>
#include <system_error>

#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/nettest/pingd_wire.h"
#include "launcher/internal/nettest/result.h"
#include "launcher/internal/nettest/socket_address_linux.h"

namespace kestru::nettest {
namespace {

using Clock = std::chrono::steady_clock;

// Relays that did not really measure answer 0; anything up to this is taken
// as no measurement.
constexpr double kMinRelayRttMs = 0.1;

}  // namespace

class PingdConn::Pending {
 public:
  std::uint16_t id = 0;
  Clock::time_point sentAt;
  bool sendFailed = false;

  // The reader's side: the first reply wins, a duplicate is dropped.
  void deliver(double relay_rtt_ms, Clock::time_point arrived) {
    {
      std::lock_guard lock(mu_);
      if (arrived_) return;
      arrived_ = arrived;
      relayRttMs_ = relay_rtt_ms;
    }
    cv_.notify_all();
  }
  void wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // The arrival time and relay RTT, or none when `ctx` ended or the time ran out first.
  std::optional<std::pair<Clock::time_point, double>> wait(const ctx::Context& ctx,
                                                           Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return arrived_.has_value() || ctx.Done(); });
    if (!arrived_) return std::nullopt;
    return std::pair{*arrived_, relayRttMs_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> arrived_;
  double relayRttMs_ = 0;
};

std::expected<std::unique_ptr<PingdConn>, std::string> PingdConn::dial(const PingdEndpoint& to,
                                                                       std::uint8_t kind) {
  const SocketAddress addr = ToSocketAddress(to.ip, to.port);
  const int fd = ::socket(addr.family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(fdio::ErrnoText("socket", errno));
  if (::connect(fd, addr.get(), addr.length) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(fdio::ErrnoText("connect", error));
  }
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(fdio::ErrnoText("eventfd", error));
  }
  std::unique_ptr<PingdConn> conn(new PingdConn(fd, wake_fd, kind));
  try {
    conn->reader_ = std::thread([c = conn.get()] { c->read(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("reader: ") + e.what());
  }
  return conn;
}

PingdConn::PingdConn(int fd, int wake_fd, std::uint8_t kind)
    : fd_(fd), wakeFd_(wake_fd), kind_(kind) {}

PingdConn::~PingdConn() {
  Close();
  ::close(fd_);
  ::close(wakeFd_);
}

void PingdConn::Close() {
  std::call_once(closed_, [this] {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    // Nothing reads any more; send() fails from now on.
    ::shutdown(fd_, SHUT_RDWR);
  });
}

void PingdConn::read() {
  std::uint8_t buf[kMaxReplyBytes];
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    const auto arrived = Clock::now();
    if (n < 0) {
      // A port-unreachable answer to an earlier probe: that probe just times out.
      if (errno == ECONNREFUSED || errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    const auto reply = parseReply({buf, static_cast<std::size_t>(n)}, kind_);
    if (!reply) continue;
    std::shared_ptr<Pending> waiter;
    {
      std::lock_guard lock(mu_);
      if (auto it = wait_.find(reply->id); it != wait_.end()) {
        waiter = std::move(it->second);
        wait_.erase(it);
      }
    }
    if (waiter) waiter->deliver(reply->relayRttMs, arrived);
  }
}

std::shared_ptr<PingdConn::Pending> PingdConn::send(std::array<std::uint8_t, 4> forward) {
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard lock(mu_);
    pending->id = next_++;
    wait_[pending->id] = pending;
  }
  pending->sentAt = Clock::now();
  const auto echo = encodeEcho(pending->id);
  const auto fwd = encodeForward(kind_, pending->id, forward);
  const std::span<const std::uint8_t> datagram = kind_ == kPlainEcho
                                                     ? std::span<const std::uint8_t>(echo)
                                                     : std::span<const std::uint8_t>(fwd);
  ssize_t sent = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  // A port-unreachable answer to an earlier probe is reported on the next
  // call, and the datagram is then not sent: it belongs to that probe, not
  // to this one.
  if (sent < 0 && errno == ECONNREFUSED) {
    sent = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  }
  pending->sendFailed = sent < 0;
  return pending;
}

ProbeOutcome PingdConn::await(const ctx::Context& ctx, Pending& pending,
                              std::chrono::microseconds timeout) {
  ProbeOutcome outcome;
  if (!pending.sendFailed) {
    const auto wake = ctx.OnDone([&pending] { pending.wake(); });
    if (const auto reply = pending.wait(ctx, pending.sentAt + timeout)) {
      if (kind_ == kPlainEcho) {
        const std::chrono::duration<double, std::milli> rtt = reply->first - pending.sentAt;
        outcome = {true, RoundMs(rtt.count())};
      } else if (reply->second > kMinRelayRttMs) {
        outcome = {true, RoundMs(reply->second)};
      }
    }
  }
  std::lock_guard lock(mu_);
  if (auto it = wait_.find(pending.id); it != wait_.end() && it->second.get() == &pending) {
    wait_.erase(it);
  }
  return outcome;
}

ProbeOutcome PingdConn::probe(const ctx::Context& ctx, std::array<std::uint8_t, 4> forward,
                              std::chrono::microseconds timeout) {
  const auto pending = send(forward);
  return await(ctx, *pending, timeout);
}

}  // namespace kestru::nettest
