#include "launcher/internal/nettest/path_mtu.h"

#include "launcher/internal/nettest/icmp_rights.h"
#include "launcher/internal/nettest/resolve.h"
#include "launcher/internal/nettest/service.h"

namespace kestru::nettest {

json::Value MTUResult::ToJson() const {
  json::Value tries = json::Value::List();
  for (const auto& t : tried) {
    json::Value one = json::Value::Record();
    one.Set("size", t.size).Set("ok", t.ok);
    tries.Add(std::move(one));
  }
  json::Value out = json::Value::Record();
  out.Set("target", target);
  if (!ip.empty()) out.Set("ip", ip);
  out.Set("mtu", mtu).Set("tried", std::move(tries));
  result.WriteTo(out);
  return out;
}

namespace {

constexpr int kHeaderBytes = 28;  // IPv4 20 + ICMP 8
constexpr int kLow = 1200;
constexpr int kHigh = 1500;
constexpr int kReachabilityPayload = 36;
constexpr std::chrono::seconds kAttemptTimeout{1};
constexpr int kAttemptsPerCheck = 2;

class Search {
 public:
  Search(const Task& task, const IpAddress& ip, const EchoFunc& echo, MTUResult& out)
      : task_(task), ip_(ip), echo_(echo), out_(out) {}

  // Up to two echoes of `payload` bytes; stops at the first answer or when
  // the run is cancelled.
  bool check(int payload) const {
    for (int attempt = 0; attempt < kAttemptsPerCheck; ++attempt) {
      if (task_.ctx().Done()) return false;
      // A failing call (no socket, say) is a failed attempt.
      const auto reply = echo_(task_.ctx(), ip_, payload, 0, true, kAttemptTimeout);
      if (reply && reply->status == icmpstatus::kSuccess) return true;
      if (!reply) callFailed_ = true;
    }
    return false;
  }

  bool tryPacket(int size) const {
    const bool ok = check(size - kHeaderBytes);
    out_.tried.push_back({size, ok});
    json::Value fields = json::Value::Map();
    fields.Set("target", out_.target).Set("size", size).Set("ok", ok);
    task_.progress(std::move(fields));
    return ok;
  }

  void run() const {
    if (!check(kReachabilityPayload)) {
      // Echoes that could not even be sent are no silence of the target.
      const auto denied = callFailed_ ? icmpDenied() : std::nullopt;
      out_.result = denied ? Result{kAccessDenied, *denied}
                           : Result{kNoIcmpAnswer, "the target didn't answer ICMP"};
      return;
    }
    if (tryPacket(kHigh)) {
      out_.mtu = kHigh;
      return;
    }
    if (!tryPacket(kLow)) return;
    int lo = kLow, hi = kHigh;
    while (hi - lo > 1 && !task_.ctx().Done()) {
      const int mid = (lo + hi) / 2;
      (tryPacket(mid) ? lo : hi) = mid;
      out_.mtu = lo;
    }
    out_.mtu = lo;
  }

 private:
  const Task& task_;
  const IpAddress& ip_;
  const EchoFunc& echo_;
  MTUResult& out_;
  mutable bool callFailed_ = false;
};

}  // namespace

MTUResult PathMTU(Service& s, const std::string& requestId, const std::string& target,
                  const EchoFunc& echo) {
  MTUResult out;
  out.target = target;
  auto admitted = s.begin(kind::kPathMtu, requestId, true);
  if (!admitted) {
    out.result = admitted.error();
    return out;
  }
  RunningTask run(std::move(*admitted));
  Task& task = run.task();
  const auto ip = resolve(task.ctx(), target, s.relayNames());
  if (!ip) {
    out.result = {kUnresolved, ip.error()};
  } else {
    out.ip = ip->String();
    if (!ip->V4Bytes()) {
      out.result = {kUnsupported, "path MTU to IPv6 isn't supported yet"};
    } else {
      Search(task, *ip, echo, out).run();
    }
  }
  run.end(out.result);
  return out;
}

}  // namespace kestru::nettest
