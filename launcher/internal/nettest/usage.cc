#include "launcher/internal/nettest/usage.h"

#include <algorithm>
#include <cmath>

#include "launcher/internal/nettest/service.h"

namespace kestru::nettest {

namespace {

using Clock = std::chrono::steady_clock;

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Waits until `duration` has passed since `start` or ctx ends, ticking once
// a second before the end.
void waitWindow(const ctx::Context& ctx, Clock::time_point start, std::chrono::nanoseconds duration,
                const std::function<void(int)>& perSecond) {
  const auto deadline = start + duration;
  int tick = 1;
  while (!ctx.Done()) {
    const auto now = Clock::now();
    if (now >= deadline) return;
    const auto nextTick = start + std::chrono::seconds(tick);
    if (nextTick < deadline && now >= nextTick) {
      if (perSecond) perSecond(tick);
      ++tick;
      continue;
    }
    ctx.WaitFor(std::min(nextTick, deadline) - now);
  }
}

}  // namespace

json::Value UsageResult::ToJson() const {
  json::Value list = json::Value::List();
  for (const auto& a : apps) {
    json::Value one = json::Value::Record();
    one.Set("name", a.name).Set("downMbps", a.downMbps).Set("upMbps", a.upMbps);
    list.Add(std::move(one));
  }
  json::Value out = json::Value::Record();
  out.Set("apps", std::move(list)).Set("seconds", seconds);
  result.WriteTo(out);
  return out;
}

std::expected<CollectedUsage, UsageError> collectUsage(const ctx::Context& ctx,
                                                       std::chrono::nanoseconds duration,
                                                       const std::function<void(int)>& perSecond,
                                                       UsageSystem& system,
                                                       std::chrono::nanoseconds grace) {
  auto started = system.StartTrace();
  if (!started) return std::unexpected(started.error());
  std::unique_ptr<UsageTrace> trace = std::move(*started);

  trace->OpenWindow();
  const auto begin = Clock::now();
  waitWindow(ctx, begin, duration, perSecond);
  CollectedUsage out;
  out.measured = Clock::now() - begin;
  trace->CloseWindow();

  // Events stamped inside the window may still be on their way.
  ctx.WaitFor(grace);
  auto counts = trace->Counts();
  trace.reset();
  if (!counts) return std::unexpected(counts.error());

  for (const auto& [pid, seen] : *counts) {
    ByteCounts& sum = out.usage[seen.exe.empty() ? system.ExeName(pid) : seen.exe];
    sum.received += seen.bytes.received;
    sum.sent += seen.bytes.sent;
  }
  return out;
}

std::vector<AppUsage> topApps(const ExeCounts& usage, std::chrono::nanoseconds measured,
                              std::size_t n) {
  const double secs = seconds(measured);
  std::vector<AppUsage> apps;
  if (!(secs > 0)) return apps;
  const auto mbps = [secs](std::uint64_t bytes) {
    return Round3(static_cast<double>(bytes) * 8.0 / secs / 1'000'000.0);
  };
  apps.reserve(usage.size());
  for (const auto& [name, bytes] : usage) {
    apps.push_back({name, mbps(bytes.received), mbps(bytes.sent)});
  }
  std::stable_sort(apps.begin(), apps.end(), [](const AppUsage& a, const AppUsage& b) {
    const double sa = a.downMbps + a.upMbps;
    const double sb = b.downMbps + b.upMbps;
    if (sa != sb) return sa > sb;
    return a.name < b.name;
  });
  if (apps.size() > n) apps.resize(n);
  return apps;
}

UsageResult Usage(Service& s, const std::string& requestId, std::int64_t seconds,
                  UsageSystem& system) {
  UsageResult out;
  if (seconds == 0) seconds = 3;
  if (seconds < 1 || seconds > 30) {
    out.result = {kInvalid, "seconds must be 1–30"};
    return out;
  }
  auto admitted = s.begin(kind::kUsage, requestId, true);
  if (!admitted) {
    out.result = admitted.error();
    return out;
  }
  RunningTask run(std::move(*admitted));
  Task& task = run.task();
  if (!system.CanTrace()) {
    out.result = {kAccessDenied, "per-app usage needs administrator rights"};
    run.end(out.result);
    return out;
  }
  const auto report = [&task, seconds](int second) {
    json::Value fields = json::Value::Map();
    fields.Set("second", second).Set("seconds", seconds);
    task.progress(std::move(fields));
  };
  auto collected = collectUsage(task.ctx(), std::chrono::seconds(seconds), report, system);
  if (!collected) {
    s.log().Warn("net usage failed", {{"err", collected.error().text}});
    out.result = {collected.error().unsupported ? kUnsupported : kAccessDenied,
                  collected.error().text};
  } else {
    out.seconds = Round3(std::chrono::duration<double>(collected->measured).count());
    out.apps = topApps(collected->usage, collected->measured, kTopApps);
  }
  run.end(out.result);
  return out;
}

}  // namespace kestru::nettest
