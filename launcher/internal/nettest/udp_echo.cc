#include "launcher/internal/nettest/udp_echo.h"

#include <sys/prctl.h>

#include <algorithm>
#include <mutex>

#include "launcher/internal/json/read.h"
#include "launcher/internal/nettest/directory.h"
#include "launcher/internal/nettest/ping_via.h"
#include "launcher/internal/nettest/pingd_wire.h"
#include "launcher/internal/nettest/service.h"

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

// One run's shared state: the book under its lock.
struct Run {
  std::mutex mu;
  EchoBook book;
  explicit Run(std::size_t n) : book(n) {}
};

// Reads replies until the link is closed. The network's errors about
// earlier datagrams (a relay port closed for a moment, a firewall that
// rejected) are noted and read past: the replies after them still count.
void receive(DatagramLink& link, Run& run, NetworkErrorNotes& errors) {
  std::uint8_t buf[kMaxReplyBytes];
  while (true) {
    const auto got = link.receive(buf);
    if (!got) {
      if (got.error().closed) return;
      errors.note(got.error().code);
      continue;
    }
    const auto reply = parseReply(std::span(buf, got->size), kPlainEcho);
    if (!reply) continue;
    std::lock_guard lock(run.mu);
    run.book.onReply(reply->id, got->arrived);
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

void sendEchoes(const ctx::Context& ctx, DatagramLink& link, EchoBook& book, std::mutex& mu,
                std::int64_t n, std::chrono::nanoseconds interval) {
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
    (void)link.send(request);
  }
}

UDPEchoResult UDPEcho(Service& s, const std::string& requestId, const std::string& server,
                      const UDPEchoOpts& opts, const LinkOpener& open) {
  UDPEchoResult out;
  if (opts.ratePerSec < 1 || opts.ratePerSec > 200) {
    out.result = {kInvalid, "ratePerSec must be 1–200"};
    return out;
  }
  if (opts.seconds < 1 || opts.seconds > 600) {
    out.result = {kInvalid, "seconds must be 1–600"};
    return out;
  }
  auto admitted = s.begin(kind::kUdpEcho, requestId, true);
  if (!admitted) {
    out.result = admitted.error();
    return out;
  }
  const int rate = static_cast<int>(opts.ratePerSec);
  const std::int64_t n = opts.ratePerSec * opts.seconds;
  const std::chrono::nanoseconds interval(1'000'000'000 / rate);
  Run run(static_cast<std::size_t>(n));
  NetworkErrorNotes errors(s.log(), "udp echo");
  std::unique_ptr<DatagramLink> link;
  // Last, so that its threads are joined before what they use goes.
  RunningTask running(std::move(*admitted));
  Task& task = running.task();
  const ctx::Context& c = task.ctx();

  // Under the run's context, so that a cancel or shutdown does not wait for
  // a slow directory.
  const auto to = pingdAddr(c, server, s.relayNames());
  if (!to) {
    out.result = {lookupCode(to.error()), to.error()};
    running.end(out.result);
    return out;
  }
  auto opened = open(*to);
  if (!opened) {
    out.result = {kUnavailable, opened.error()};
    running.end(out.result);
    return out;
  }
  link = std::move(*opened);

  auto started = running.go([&] { receive(*link, run, errors); });
  if (started) {
    started = running.reportEverySecond([&, second = 0]() mutable {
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
  }
  if (started) {
    sendEchoes(c, *link, run.book, run.mu, n, interval);
    c.WaitFor(EchoBook::kReplyWindow);
  }
  running.stopReporting();
  // Closing ends the receiver.
  link->close();
  running.wait();
  {
    std::lock_guard lock(run.mu);
    run.book.summarize(out, interval, rate);
  }
  if (!started) {
    out.result = {kUnavailable, started.error()};
  } else if (out.sent > 0 && out.received == 0) {
    out.result = {kUnavailable, "the server didn't answer"};
  }
  running.end(out.result);
  return out;
}

}  // namespace kestru::nettest
