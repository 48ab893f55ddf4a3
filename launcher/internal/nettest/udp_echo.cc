#include "launcher/internal/nettest/udp_echo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/json/read.h"
#include "launcher/internal/nettest/directory.h"
#include "launcher/internal/nettest/fd.h"
#include "launcher/internal/nettest/ping_via.h"
#include "launcher/internal/nettest/pingd_wire.h"
#include "launcher/internal/nettest/service.h"
#include "launcher/internal/nettest/socket_address_linux.h"
#include "launcher/internal/nettest/sockprobe.h"

namespace kestru::nettest {

std::expected<void, std::string> DecodeJson(const nlohmann::json& in, UDPEchoOpts& out) {
  if (in.is_null()) return {};
  if (!in.is_object()) return std::unexpected(std::string("options must be an object"));
  UDPEchoOpts o;
  for (auto [key, field] :
       {std::pair{"ratePerSec", &o.ratePerSec}, {"seconds", &o.seconds}, {"size", &o.size}}) {
    const nlohmann::json* v = json::Member(in, key);
    if (v == nullptr || v->is_null()) continue;
    auto n = json::IntMember(in, key);
    if (!n) return std::unexpected(std::string(key) + " must be a whole number");
    *field = *n;
  }
  out = o;
  return {};
}

namespace {

using Clock = EchoBook::Clock;

// A connected UDP socket to the relay; its error text otherwise.
std::expected<int, std::string> connectUdp(const PingdEndpoint& to) {
  const SocketAddress addr = ToSocketAddress(to.ip, to.port);
  const int fd = ::socket(addr.family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(fdio::ErrnoText("socket", errno));
  if (::connect(fd, addr.get(), addr.length) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(fdio::ErrnoText("connect", error));
  }
  return fd;
}

// One run's shared state: the book under its lock.
struct Run {
  std::mutex mu;
  EchoBook book;
  explicit Run(std::size_t n) : book(n) {}
};

// Reads replies until `wake` is signalled or a read fails for a reason other
// than a refusal (the relay's port closed for a moment).
void receive(int fd, int wake, Run& run) {
  std::uint8_t buf[kMaxReplyBytes];
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    const auto arrived = Clock::now();
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      if (isRefused(std::error_code(errno, std::generic_category()))) continue;
      return;
    }
    const auto reply = parseReply(std::span(buf, static_cast<std::size_t>(n)), kPlainEcho);
    if (!reply) continue;
    std::lock_guard lock(run.mu);
    run.book.onReply(reply->id, arrived);
  }
}

// The calling thread's timer slack lowered to the minimum while it lives:
// the default lets the kernel fire a timer up to 50 µs late to batch wake-ups.
class PreciseTimers {
 public:
  PreciseTimers() : saved_(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) {
    if (saved_ > 0) ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  }
  ~PreciseTimers() {
    if (saved_ > 0) ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(saved_), 0, 0, 0);
  }
  PreciseTimers(const PreciseTimers&) = delete;
  PreciseTimers& operator=(const PreciseTimers&) = delete;

 private:
  int saved_;
};

// How long before a send the sender wakes and spins the rest of the wait. A
// sleeping thread on an idle machine comes back late by the time its CPU
// takes to leave idle, up to about a millisecond, so the wait ends in a short
// spin that covers the recent oversleeps. An oversleep beyond the cap means
// the CPUs are busy with other work: spinning then only costs the sender its
// share of the CPU, so such oversleeps let the margin shrink instead.
class SpinMargin {
 public:
  static constexpr std::chrono::nanoseconds kFloor{20'000};
  static constexpr std::chrono::nanoseconds kCeiling{1'500'000};

  explicit SpinMargin(std::chrono::nanoseconds interval)
      : cap_(std::clamp(interval / 4, kFloor, kCeiling)), margin_(kFloor) {}

  std::chrono::nanoseconds get() const { return margin_; }

  // `oversleep`: how much later than asked the last sleep ended.
  void observe(std::chrono::nanoseconds oversleep) {
    const auto decayed = std::max(margin_ - margin_ / 32, kFloor);
    margin_ = oversleep < cap_ ? std::clamp(oversleep + oversleep / 2, decayed, cap_) : decayed;
  }

 private:
  std::chrono::nanoseconds cap_;
  std::chrono::nanoseconds margin_;
};

// Tells the CPU that this thread is spinning.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waits until `due` or until ctx ends; false when it ended.
bool waitUntil(const ctx::Context& ctx, Clock::time_point due, SpinMargin& margin) {
  const auto wakeAt = due - margin.get();
  if (const auto now = Clock::now(); wakeAt > now) {
    if (ctx.WaitFor(wakeAt - now)) return false;
    margin.observe(std::max(Clock::now() - wakeAt, Clock::duration::zero()));
  }
  while (Clock::now() < due) spinPause();
  return !ctx.Done();
}

}  // namespace

void sendEchoes(const ctx::Context& ctx, int fd, EchoBook& book, std::mutex& mu, std::int64_t n,
                std::chrono::nanoseconds interval) {
  const PreciseTimers precise;
  SpinMargin margin(interval);
  const auto start = Clock::now();
  for (std::int64_t i = 0; i < n; ++i) {
    if (!waitUntil(ctx, start + i * interval, margin)) break;
    {
      std::lock_guard lock(mu);
      book.addSlot(Clock::now());
    }
    const auto request = encodeEcho(static_cast<std::uint16_t>(i % 65536));
    // A failed send leaves its slot unanswered.
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
}

UDPEchoResult UDPEcho(Service& s, const std::string& requestId, const std::string& server,
                      const UDPEchoOpts& opts) {
  UDPEchoResult out;
  if (opts.ratePerSec < 1 || opts.ratePerSec > 200) {
    out.result = {kInvalid, "ratePerSec must be 1–200"};
    return out;
  }
  if (opts.seconds < 1 || opts.seconds > 600) {
    out.result = {kInvalid, "seconds must be 1–600"};
    return out;
  }
  const auto to = pingdAddr(ctx::Context::Background(), server, s.relayNames());
  if (!to) {
    out.result = {lookupCode(to.error()), to.error()};
    return out;
  }
  auto admitted = s.begin(kind::kUdpEcho, requestId, true);
  if (!admitted) {
    out.result = admitted.error();
    return out;
  }
  Task& task = **admitted;
  auto finish = [&] {
    s.end(task, out.result);
    return out;
  };

  auto opened = connectUdp(*to);
  if (!opened) {
    out.result = {kUnavailable, opened.error()};
    return finish();
  }
  UniqueFd sock(*opened);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    out.result = {kUnavailable, fdio::ErrnoText("eventfd", errno)};
    return finish();
  }

  const int rate = static_cast<int>(opts.ratePerSec);
  const std::int64_t n = opts.ratePerSec * opts.seconds;
  const std::chrono::nanoseconds interval(1'000'000'000 / rate);
  Run run(static_cast<std::size_t>(n));

  std::thread receiver([&] { receive(sock.get(), wake.get(), run); });
  ctx::Scope stopReporter(ctx::Context::Background());
  std::thread reporter([&] {
    int second = 0;
    everySecond(stopReporter.context(), [&] {
      EchoBook::Progress p;
      {
        std::lock_guard lock(run.mu);
        p = run.book.progress(Clock::now(), interval);
      }
      json::Value fields = json::Value::Map();
      fields.Set("second", ++second)
          .Set("sent", p.sent)
          .Set("received", p.received)
          .Set("lost", p.lost)
          .Set("late", p.late);
      task.progress(std::move(fields));
    });
  });

  const ctx::Context& c = task.ctx();
  sendEchoes(c, sock.get(), run.book, run.mu, n, interval);
  c.WaitFor(EchoBook::kReplyWindow);
  stopReporter.Cancel();
  reporter.join();
  const std::uint64_t one = 1;
  (void)!::write(wake.get(), &one, sizeof one);
  receiver.join();

  {
    std::lock_guard lock(run.mu);
    run.book.summarize(out, interval, rate);
  }
  if (out.sent > 0 && out.received == 0) out.result = {kUnavailable, "the server didn't answer"};
  return finish();
}

}  // namespace kestru::nettest
