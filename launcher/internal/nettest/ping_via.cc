#include "launcher/internal/nettest/ping_via.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "launcher/internal/json/read.h"
#include "launcher/internal/nettest/directory.h"
#include "launcher/internal/nettest/pingd_wire.h"
#include "launcher/internal/nettest/resolve.h"
#include "launcher/internal/nettest/schedule.h"
#include "launcher/internal/nettest/service.h"
#include "launcher/internal/url/url.h"

namespace kestru::nettest {
namespace {

std::chrono::microseconds micros(double ms) {
  return std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000.0));
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), last, value);
  if (text.empty() || ec != std::errc() || ptr != last || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool isPublicV4(const std::array<std::uint8_t, 4>& a) {
  const bool isPrivate =
      a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
  const bool loopback = a[0] == 127;
  const bool linkLocal = a[0] == 169 && a[1] == 254;
  const bool unspecified = a == std::array<std::uint8_t, 4>{};
  const bool multicast = (a[0] & 0xF0) == 224;
  return !(isPrivate || loopback || linkLocal || unspecified || multicast);
}

// Rounds finished per entry text, for progress; entries given twice share one.
class RoundCounters {
 public:
  explicit RoundCounters(const std::vector<std::string>& entries) {
    for (const auto& e : entries) counts_.try_emplace(e, 0);
  }
  void add(const std::string& entry) {
    std::lock_guard lock(mu_);
    ++counts_[entry];
  }
  int get(const std::string& entry) const {
    std::lock_guard lock(mu_);
    return counts_.at(entry);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;
};

// A leg's slots cut to the rounds that ran, and their average.
double legAverage(std::vector<std::optional<double>> slots, std::size_t rounds) {
  slots.resize(std::min(slots.size(), rounds));
  Stats stats;
  stats.rtts = std::move(slots);
  stats.summarize();
  return stats.avg;
}

}  // namespace

std::expected<void, std::string> DecodeJson(const nlohmann::json& in, Route& out) {
  if (in.is_null()) return {};
  if (!in.is_object()) return std::unexpected(std::string("route must be an object"));
  Route r;
  if (const nlohmann::json* v = json::Member(in, "entries"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return std::unexpected(std::string("entries must be an array of strings"));
    for (const auto& e : *v) {
      if (!e.is_string())
        return std::unexpected(std::string("entries must be an array of strings"));
      r.entries.push_back(e.get<std::string>());
    }
  }
  if (const nlohmann::json* v = json::Member(in, "exit"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return std::unexpected(std::string("exit must be a string"));
    r.exit = v->get<std::string>();
  }
  out = std::move(r);
  return {};
}

json::Value Legs::ToJson() const {
  json::Value out = json::Value::Record();
  out.Set("pcToEntry", pcToEntry).Set("entryToExit", entryToExit).Set("exitToTarget", exitToTarget);
  return out;
}

json::Value PingViaTarget::ToJson() const {
  json::Value out = json::Value::Record();
  out.Set("target", target).Set("ip", ip);
  stats.WriteTo(out);
  result.WriteTo(out);
  out.Set("entry", entry).Set("legs", legs.ToJson());
  return out;
}

json::Value PingViaResult::ToJson() const {
  json::Value list = json::Value::List();
  for (const auto& r : results) list.Add(r.ToJson());
  json::Value out = json::Value::Record();
  out.Set("results", std::move(list));
  if (legs) out.Set("legs", legs->ToJson());
  // The legs are measured separately and added up, never end to end.
  out.Set("composed", true);
  result.WriteTo(out);
  return out;
}

std::expected<PingdEndpoint, std::string> pingdAddr(const ctx::Context& ctx, std::string_view text,
                                                    RelayNames* names) {
  std::string_view host = text;
  std::uint16_t port = kPingdPort;
  if (const auto split = url::SplitHostPort(text)) {
    const auto parsed = parsePort(split->second);
    if (!parsed) return std::unexpected("bad port in " + std::string(text));
    host = split->first;
    port = *parsed;
  }
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  if (const auto ip = IpAddress::Parse(host)) return PingdEndpoint{*ip, port};
  if (!looksLikeShortName(host)) {
    return std::unexpected("not an IP address or LQN ShortName: " + std::string(text));
  }
  if (names == nullptr) {
    return std::unexpected(std::string(kDirectoryUnavailable) + ": no directory configured");
  }
  auto ip = names->Lookup(ctx, host);
  if (!ip) return std::unexpected(ip.error());
  return PingdEndpoint{*ip, port};
}

std::expected<std::array<std::uint8_t, 4>, Result> forwardTarget(std::string_view text) {
  const auto ip = IpAddress::Parse(text);
  const auto v4 = ip ? ip->V4Bytes() : std::nullopt;
  if (!v4) {
    return std::unexpected(
        Result{kInvalid, "target must be an IPv4 address: " + std::string(text)});
  }
  if (!isPublicV4(*v4)) {
    return std::unexpected(
        Result{kNotAllowed, "target must be a public address: " + std::string(text)});
  }
  return *v4;
}

std::expected<std::unique_ptr<EntryRoute>, Result> EntryRoute::open(const PingdEndpoint& entry,
                                                                    const PingdEndpoint& exit,
                                                                    std::uint8_t forwardKind,
                                                                    std::size_t count,
                                                                    const logging::Logger& log) {
  const bool singleServer = entry == exit;
  const auto exitV4 = exit.ip.V4Bytes();
  if (!singleServer && !exitV4) {
    return std::unexpected(
        Result{kInvalid, "exit must be an IPv4 address for a multi-server route"});
  }
  auto a = PingdConn::dial(entry, kPlainEcho, log);
  if (!a) return std::unexpected(Result{kUnavailable, a.error()});
  std::unique_ptr<PingdConn> b;
  if (!singleServer) {
    auto dialed = PingdConn::dial(entry, kForwardIcmp, log);
    if (!dialed) return std::unexpected(Result{kUnavailable, dialed.error()});
    b = std::move(*dialed);
  }
  auto c = PingdConn::dial(exit, forwardKind, log);
  if (!c) return std::unexpected(Result{kUnavailable, c.error()});
  return std::unique_ptr<EntryRoute>(new EntryRoute(std::move(*a), std::move(b), std::move(*c),
                                                    singleServer ? std::nullopt : exitV4, count));
}

EntryRoute::EntryRoute(std::unique_ptr<PingdConn> a, std::unique_ptr<PingdConn> b,
                       std::unique_ptr<PingdConn> c,
                       std::optional<std::array<std::uint8_t, 4>> exitV4, std::size_t count)
    : echo_(std::move(a)),
      entryForward_(std::move(b)),
      exitForward_(std::move(c)),
      exitV4_(exitV4),
      leg1_(count),
      leg2_(count),
      leg3_(count) {}

EntryRoute::Round EntryRoute::send(std::array<std::uint8_t, 4> target) {
  Round r;
  r.legs[0].conn = echo_.get();
  r.legs[0].pending = echo_->send({});
  if (entryForward_) {
    r.legs[1].conn = entryForward_.get();
    r.legs[1].pending = entryForward_->send(*exitV4_);
  } else {
    // A single server has no hop between entry and exit.
    r.legs[1].outcome = ProbeOutcome{true, 0};
  }
  r.legs[2].conn = exitForward_.get();
  r.legs[2].pending = exitForward_->send(target);
  return r;
}

std::optional<ProbeOutcome> EntryRoute::finish(const ctx::Context& ctx, int i, Round& round,
                                               ctx::Clock::time_point until,
                                               std::chrono::microseconds timeout) {
  for (auto& leg : round.legs) {
    if (!leg.outcome) leg.outcome = leg.conn->poll(ctx, *leg.pending, until, timeout);
    if (!leg.outcome) return std::nullopt;
  }
  keep(i, round);
  ProbeOutcome total{true, 0};
  for (const auto& leg : round.legs) {
    if (!leg.outcome->answered) return ProbeOutcome{};
    total.rttMs += RoundMs(leg.outcome->rttMs);
  }
  return total;
}

void EntryRoute::forget(int i, Round& round) {
  for (auto& leg : round.legs) {
    if (!leg.outcome) leg.conn->forget(*leg.pending);
  }
  keep(i, round);
}

void EntryRoute::keep(int i, const Round& round) {
  const auto slot = [](const Round::Leg& leg) {
    return leg.outcome && leg.outcome->answered ? std::optional<double>(RoundMs(leg.outcome->rttMs))
                                                : std::nullopt;
  };
  std::lock_guard lock(mu_);
  const auto at = static_cast<std::size_t>(i);
  leg1_[at] = slot(round.legs[0]);
  leg2_[at] = slot(round.legs[1]);
  leg3_[at] = slot(round.legs[2]);
}

ProbeOutcome EntryRoute::round(const ctx::Context& ctx, int i, std::array<std::uint8_t, 4> target,
                               std::chrono::microseconds timeout) {
  Round r = send(target);
  const auto sentAt = ctx::Clock::now();
  if (auto outcome = finish(ctx, i, r, sentAt + timeout, timeout)) return *outcome;
  forget(i, r);
  return {};
}

Legs EntryRoute::legs(std::size_t rounds) const {
  std::lock_guard lock(mu_);
  return {legAverage(leg1_, rounds), legAverage(leg2_, rounds), legAverage(leg3_, rounds)};
}

bool EntryRoute::entryAnswered(std::size_t rounds) const {
  std::lock_guard lock(mu_);
  const auto end = leg1_.begin() + static_cast<std::ptrdiff_t>(std::min(rounds, leg1_.size()));
  return std::any_of(leg1_.begin(), end, [](const auto& s) { return s.has_value(); });
}

namespace {

// An entry's rounds as probes on one channel: each round goes out at once
// and its replies are heard on the run's own thread, so a run holds no
// thread per waiting round.
class RouteChannel final : public ProbeChannel {
 public:
  RouteChannel(EntryRoute& route, std::array<std::uint8_t, 4> target,
               std::chrono::microseconds timeout)
      : route_(route), target_(target), timeout_(timeout) {}

  void Send(int index) override { open_.emplace(index, route_.send(target_)); }

  std::vector<Finished> Collect(const ctx::Context& ctx, ctx::Clock::time_point until) override {
    // The oldest round waits until `until`; by then the later ones need no
    // more waiting to say whether their replies are in.
    std::vector<Finished> finished;
    for (auto it = open_.begin(); it != open_.end();) {
      if (auto outcome = route_.finish(ctx, it->first, it->second, until, timeout_)) {
        finished.push_back({it->first, *outcome});
        it = open_.erase(it);
      } else {
        ++it;
      }
      if (ctx.Done()) break;
    }
    return finished;
  }

  void Forget(int index) override {
    if (auto it = open_.find(index); it != open_.end()) {
      route_.forget(index, it->second);
      open_.erase(it);
    }
  }

  ~RouteChannel() override {
    for (auto& [index, round] : open_) route_.forget(index, round);
  }

 private:
  EntryRoute& route_;
  const std::array<std::uint8_t, 4> target_;
  const std::chrono::microseconds timeout_;
  std::map<int, EntryRoute::Round> open_;  // in send order
};

}  // namespace

void pingViaEntry(const ctx::Context& ctx, PingViaTarget& out, const PingdEndpoint& entry,
                  const PingdEndpoint& exit, std::array<std::uint8_t, 4> target,
                  std::uint8_t forwardKind, const PingOpts& opts,
                  const std::function<void()>& onRound, const logging::Logger& log) {
  const auto count = static_cast<std::size_t>(opts.count);
  auto route = EntryRoute::open(entry, exit, forwardKind, count, log);
  if (!route) {
    out.result = route.error();
    return;
  }
  const auto timeout = micros(opts.timeoutMs);
  RouteChannel channel(**route, target, timeout);
  const ProbePlan plan{
      .count = static_cast<int>(count), .interval = micros(opts.intervalMs), .timeout = timeout};
  out.stats.rtts = runProbes(ctx, plan, channel, [&](bool) {
    if (onRound) onRound();
  });
  out.stats.summarize();
  const std::size_t rounds = out.stats.rtts.size();
  out.legs = (*route)->legs(rounds);
  if (!(*route)->entryAnswered(rounds)) out.result = {kUnavailable, "entry server didn't answer"};
}

PingViaResult PingVia(Service& s, const std::string& requestId, const Route& route,
                      const std::string& target, PingOpts opts) {
  PingViaResult out;
  if (opts.protocol.empty()) opts.protocol = "icmp";
  // Relays are asked by address only; a port would mean nothing to them.
  if (opts.protocol != "icmp") opts.port = 1;
  if (auto message = normalize(opts); !message.empty()) {
    out.result = {kInvalid, message};
    return out;
  }
  if (route.entries.empty() || route.entries.size() > kMaxRouteEntries || route.exit.empty()) {
    out.result = {kInvalid, "route needs 1–4 entries and an exit"};
    return out;
  }
  const auto targetIp = forwardTarget(target);
  if (!targetIp) {
    out.result = targetIp.error();
    return out;
  }
  auto admitted = s.begin(kind::kPingVia, requestId, true);
  if (!admitted) {
    out.result = admitted.error();
    return out;
  }
  std::vector<PingdEndpoint> entries;
  std::optional<PingdEndpoint> exit;
  RoundCounters rounds(route.entries);
  out.results.resize(route.entries.size());
  // Last, so that its threads are joined before what they use goes.
  RunningTask run(std::move(*admitted));
  Task& task = run.task();

  // Under the run's context, so that a cancel or shutdown does not wait for
  // a slow directory.
  for (std::size_t i = 0; i <= route.entries.size(); ++i) {
    const std::string& text = i == 0 ? route.exit : route.entries[i - 1];
    auto found = pingdAddr(task.ctx(), text, s.relayNames());
    if (!found) {
      out.results.clear();
      out.result = {lookupCode(found.error()), found.error()};
      run.end(out.result);
      return out;
    }
    if (i == 0) {
      exit = *found;
    } else {
      entries.push_back(*found);
    }
  }

  // A "tcp" request measures the exit leg like "icmp".
  const std::uint8_t forwardKind = opts.protocol == "udp" ? kForwardUdp : kForwardIcmp;
  const std::string targetText = IpAddress::V4(*targetIp).String();

  auto started = run.reportEverySecond([&] {
    std::set<std::string_view> reported;
    for (const auto& entry : route.entries) {
      if (!reported.insert(entry).second) continue;
      const int sent = rounds.get(entry);
      if (sent == 0) continue;
      json::Value fields = json::Value::Map();
      fields.Set("target", target).Set("entry", entry).Set("sent", sent);
      task.progress(std::move(fields));
    }
  });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PingViaTarget& record = out.results[i];
    record.target = target;
    record.ip = targetText;
    record.entry = route.entries[i];
  }
  for (std::size_t i = 0; started && i < entries.size(); ++i) {
    started = run.go([&, i] {
      pingViaEntry(
          task.ctx(), out.results[i], entries[i], *exit, *targetIp, forwardKind, opts,
          [&rounds, &route, i] { rounds.add(route.entries[i]); }, s.log());
    });
  }
  run.wait();
  double best = 0;
  for (const auto& record : out.results) {
    if (record.stats.received == 0) continue;
    if (!out.legs || record.stats.avg < best) {
      out.legs = record.legs;
      best = record.stats.avg;
    }
  }
  if (!started) out.result = {kUnavailable, started.error()};
  run.end(out.result);
  return out;
}

}  // namespace kestru::nettest
