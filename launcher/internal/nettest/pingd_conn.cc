#include "launcher/internal/nettest/pingd_conn.h"

#include <condition_variable>
#include <span>
#include <system_error>

#include "launcher/internal/nettest/pingd_wire.h"
#include "launcher/internal/nettest/result.h"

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
                                                                       std::uint8_t kind,
                                                                       const logging::Logger& log) {
  auto link = dialDatagramLink(to);
  if (!link) return std::unexpected(link.error());
  return start(std::move(*link), kind, log);
}

std::expected<std::unique_ptr<PingdConn>, std::string> PingdConn::start(
    std::unique_ptr<DatagramLink> link, std::uint8_t kind, const logging::Logger& log) {
  std::unique_ptr<PingdConn> conn(new PingdConn(std::move(link), kind, log));
  try {
    conn->reader_ = std::thread([c = conn.get()] { c->read(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("reader: ") + e.what());
  }
  return conn;
}

PingdConn::PingdConn(std::unique_ptr<DatagramLink> link, std::uint8_t kind,
                     const logging::Logger& log)
    : link_(std::move(link)), kind_(kind), errors_(log, "relay probe") {}

PingdConn::~PingdConn() { Close(); }

void PingdConn::Close() {
  std::call_once(closed_, [this] {
    link_->close();
    if (reader_.joinable()) reader_.join();
  });
}

void PingdConn::read() {
  std::uint8_t buf[kMaxReplyBytes];
  while (true) {
    const auto got = link_->receive(buf);
    if (!got) {
      if (got.error().closed) return;
      // The network's answer to some earlier probe (say a firewall that
      // rejected for a moment); that probe just times out.
      errors_.note(got.error().code);
      continue;
    }
    const auto reply = parseReply({buf, got->size}, kind_);
    if (!reply) continue;
    std::shared_ptr<Pending> waiter;
    {
      std::lock_guard lock(mu_);
      if (auto it = wait_.find(reply->id); it != wait_.end()) {
        waiter = std::move(it->second);
        wait_.erase(it);
      }
    }
    if (waiter) waiter->deliver(reply->relayRttMs, got->arrived);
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
  pending->sendFailed = !link_->send(datagram);
  return pending;
}

std::optional<ProbeOutcome> PingdConn::poll(const ctx::Context& ctx, Pending& pending,
                                            ctx::Clock::time_point until,
                                            std::chrono::microseconds timeout) {
  if (pending.sendFailed) return ProbeOutcome{};
  const auto wake = ctx.OnDone([&pending] { pending.wake(); });
  const auto reply = pending.wait(ctx, until);
  if (!reply) return std::nullopt;
  const auto [arrived, relayRttMs] = *reply;
  if (arrived - pending.sentAt > timeout) return ProbeOutcome{};
  if (kind_ == kPlainEcho) {
    const std::chrono::duration<double, std::milli> rtt = arrived - pending.sentAt;
    return ProbeOutcome{true, RoundMs(rtt.count())};
  }
  if (relayRttMs > kMinRelayRttMs) return ProbeOutcome{true, RoundMs(relayRttMs)};
  return ProbeOutcome{};
}

void PingdConn::forget(const Pending& pending) {
  std::lock_guard lock(mu_);
  if (auto it = wait_.find(pending.id); it != wait_.end() && it->second.get() == &pending) {
    wait_.erase(it);
  }
}

ProbeOutcome PingdConn::await(const ctx::Context& ctx, Pending& pending,
                              std::chrono::microseconds timeout) {
  const auto outcome = poll(ctx, pending, pending.sentAt + timeout, timeout);
  forget(pending);
  return outcome.value_or(ProbeOutcome{});
}

ProbeOutcome PingdConn::probe(const ctx::Context& ctx, std::array<std::uint8_t, 4> forward,
                              std::chrono::microseconds timeout) {
  const auto pending = send(forward);
  return await(ctx, *pending, timeout);
}

}  // namespace kestru::nettest
