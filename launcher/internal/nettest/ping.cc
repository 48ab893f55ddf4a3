#include "launcher/internal/nettest/ping.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "launcher/internal/json/read.h"
#include "launcher/internal/nettest/icmp.h"
#include "launcher/internal/nettest/icmp_rights.h"
#include "launcher/internal/nettest/resolve.h"
#include "launcher/internal/nettest/schedule.h"
#include "launcher/internal/nettest/service.h"
#include "launcher/internal/nettest/sockprobe.h"

namespace kestru::nettest {

std::string normalize(PingOpts& o) {
  if (o.count == 0) o.count = 10;
  if (o.intervalMs == 0) o.intervalMs = 1000;
  if (o.timeoutMs == 0) o.timeoutMs = 1000;
  if (o.protocol.empty()) o.protocol = "icmp";
  if (o.size == 0) o.size = 32;
  if (o.count < 1 || o.count > 1000) return "count must be 1–1000";
  // Written so that NaN fails too.
  if (!(o.intervalMs >= 50 && o.intervalMs <= 60000)) return "intervalMs must be 50–60000";
  if (!(o.timeoutMs >= 1 && o.timeoutMs <= 10000)) return "timeoutMs must be 1–10000";
  if (o.protocol != "icmp" && o.protocol != "tcp" && o.protocol != "udp") {
    return "protocol must be icmp, tcp or udp";
  }
  if (o.protocol != "icmp" && (o.port < 1 || o.port > 65535)) {
    return "port is required for tcp and udp";
  }
  if (o.size < 0 || o.size > 65500) return "size must be 0–65500";
  if (o.ttl < 0 || o.ttl > 255) return "ttl must be 0–255";
  if (o.ttl > 0 && o.protocol != "icmp") return "ttl is only supported with icmp";
  return {};
}

namespace {

std::expected<void, std::string> readInt(const nlohmann::json& in, std::string_view key,
                                         std::int64_t& out) {
  const nlohmann::json* v = json::Member(in, key);
  if (v == nullptr || v->is_null()) return {};
  auto n = json::IntMember(in, key);
  if (!n) return std::unexpected(std::string(key) + " must be a whole number");
  out = *n;
  return {};
}

std::expected<void, std::string> readNumber(const nlohmann::json& in, std::string_view key,
                                            double& out) {
  const nlohmann::json* v = json::Member(in, key);
  if (v == nullptr || v->is_null()) return {};
  auto n = json::NumberMember(in, key);
  if (!n) return std::unexpected(std::string(key) + " must be a number");
  out = *n;
  return {};
}

}  // namespace

std::expected<void, std::string> DecodeJson(const nlohmann::json& in, PingOpts& out) {
  if (in.is_null()) return {};
  if (!in.is_object()) return std::unexpected(std::string("options must be an object"));
  PingOpts o;
  for (auto [key, field] :
       {std::pair{"count", &o.count}, {"port", &o.port}, {"size", &o.size}, {"ttl", &o.ttl}}) {
    if (auto r = readInt(in, key, *field); !r) return r;
  }
  for (auto [key, field] : {std::pair{"intervalMs", &o.intervalMs}, {"timeoutMs", &o.timeoutMs}}) {
    if (auto r = readNumber(in, key, *field); !r) return r;
  }
  if (const nlohmann::json* v = json::Member(in, "protocol"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return std::unexpected(std::string("protocol must be a string"));
    o.protocol = v->get<std::string>();
  }
  out = std::move(o);
  return {};
}

json::Value PingTarget::ToJson() const {
  json::Value out = json::Value::Record();
  out.Set("target", target).Set("ip", ip);
  if (!replyFrom.empty()) out.Set("replyFrom", replyFrom);
  stats.WriteTo(out);
  result.WriteTo(out);
  return out;
}

json::Value PingResult::ToJson() const {
  json::Value list = json::Value::List();
  for (const auto& t : results) list.Add(t.ToJson());
  json::Value out = json::Value::Record();
  out.Set("results", std::move(list));
  result.WriteTo(out);
  return out;
}

namespace {

// Per-target progress, read by the reporter while probes update it.
struct Counter {
  std::atomic<bool> live{false};
  std::atomic<std::uint32_t> sent{0};
  std::atomic<std::uint32_t> recv{0};
};

std::chrono::microseconds micros(double ms) {
  return std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000.0));
}

// Whether an echo's reply counts as an answer; notes a router that answered
// for the target. Runs on the target's own run thread only.
EchoProbes::Judge icmpJudge(const IpAddress& ip, const PingOpts& opts, PingTarget& out) {
  return [ip, &opts, &out](const EchoReply& reply) {
    const bool answered = reply.status == icmpstatus::kSuccess ||
                          (opts.ttl > 0 && reply.status == icmpstatus::kTtlExpiredTransit);
    if (answered && reply.from && reply.from->V4Bytes() != ip.V4Bytes()) {
      out.replyFrom = reply.from->String();
    }
    return answered;
  };
}

// Probes when no socket could be had: each goes unanswered on its schedule.
class Unanswerable final : public ProbeChannel {
 public:
  void Send(int index) override { sent_.push_back({index, {}}); }
  std::vector<Finished> Collect(const ctx::Context& ctx, ctx::Clock::time_point until) override {
    if (sent_.empty()) ctx.WaitFor(until - ctx::Clock::now());
    return std::exchange(sent_, {});
  }
  void Forget(int) override {}

 private:
  std::vector<Finished> sent_;
};

std::unique_ptr<ProbeChannel> orUnanswerable(auto opened) {
  if (!opened) return std::make_unique<Unanswerable>();
  return std::move(*opened);
}

void pingOne(Task& task, PingTarget& out, const PingOpts& opts, Counter& counter) {
  auto ip = resolve(task.ctx(), out.target, task.service().relayNames());
  if (!ip) {
    out.result = {kUnresolved, ip.error()};
    return;
  }
  out.ip = ip->String();
  out.result = {};
  // One channel per target and run: its probes wait for their answers
  // together on this thread, never one thread each.
  std::unique_ptr<ProbeChannel> channel;
  const auto port = static_cast<std::uint16_t>(opts.port);
  if (opts.protocol == "tcp") {
    channel = orUnanswerable(SocketProbes::Open(SocketProbes::Kind::kTcp, *ip, port));
  } else if (opts.protocol == "udp") {
    channel = orUnanswerable(SocketProbes::Open(SocketProbes::Kind::kUdp, *ip, port));
  } else {
    if (!ip->IsV4()) {
      out.result = {kUnsupported, "ICMP to IPv6 isn't supported yet; use tcp"};
      return;
    }
    // Otherwise every echo would count as lost, as if the target were silent.
    if (auto denied = icmpDenied()) {
      out.result = {kAccessDenied, *denied};
      return;
    }
    auto socket =
        EchoSocket::Open(*ip, static_cast<int>(opts.size), static_cast<int>(opts.ttl), false);
    if (socket) {
      channel = std::make_unique<EchoProbes>(std::move(*socket), icmpJudge(*ip, opts, out));
    } else {
      channel = std::make_unique<Unanswerable>();
    }
  }
  counter.live = true;
  // An echo waits whole milliseconds, at least one.
  const ProbePlan plan{.count = static_cast<int>(opts.count),
                       .interval = micros(opts.intervalMs),
                       .timeout = std::max<std::chrono::microseconds>(
                           std::chrono::floor<std::chrono::milliseconds>(micros(opts.timeoutMs)),
                           std::chrono::milliseconds(1))};
  out.stats.rtts = runProbes(task.ctx(), plan, *channel, [&counter](bool answered) {
    counter.sent.fetch_add(1);
    if (answered) counter.recv.fetch_add(1);
  });
  out.stats.summarize();
}

}  // namespace

PingResult Ping(Service& s, const std::string& requestId, const std::vector<std::string>& targets,
                PingOpts opts) {
  PingResult out;
  if (auto message = normalize(opts); !message.empty()) {
    out.result = {kInvalid, message};
    return out;
  }
  if (targets.empty() || targets.size() > kMaxPingTargets) {
    out.result = {kInvalid, "1–32 targets"};
    return out;
  }
  auto admitted = s.begin(kind::kPing, requestId, true);
  if (!admitted) {
    out.result = admitted.error();
    return out;
  }
  out.results.resize(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) out.results[i].target = targets[i];
  auto counters = std::make_unique<Counter[]>(targets.size());
  // Last, so that its threads are joined before what they use goes.
  RunningTask run(std::move(*admitted));
  Task& task = run.task();

  auto started = run.reportEverySecond([&] {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const Counter& c = counters[i];
      if (!c.live) continue;
      // Received first: a probe counts itself as sent before its answer,
      // so the pair read never shows more answers than probes.
      const auto received = c.recv.load();
      const auto sent = c.sent.load();
      json::Value fields = json::Value::Map();
      fields.Set("target", targets[i]).Set("sent", sent).Set("received", received);
      task.progress(std::move(fields));
    }
  });
  for (std::size_t i = 0; started && i < targets.size(); ++i) {
    started = run.go([&, i] { pingOne(task, out.results[i], opts, counters[i]); });
  }
  run.wait();
  if (!started) out.result = {kUnavailable, started.error()};
  run.end(out.result);
  return out;
}

}  // namespace kestru::nettest
