#pragma once

// The frame every diagnostic runs in: admission (one run per kind, none
// during a game session, unique request ids), progress events, cancellation
// from the page, and the log records of each run.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/json/value.h"
#include "launcher/internal/logging/logger.h"
#include "launcher/internal/nettest/result.h"
#include "launcher/internal/nettest/schedule.h"
#include "launcher/internal/nettest/stun.h"

namespace kestru::nettest {

class RelayNames;
class Service;

// Task kinds, as the page and the log see them.
namespace kind {
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kPingVia = "pingVia";
inline constexpr std::string_view kNatTest = "natTest";
inline constexpr std::string_view kPathMtu = "pathMtu";
inline constexpr std::string_view kUdpEcho = "udpEcho";
inline constexpr std::string_view kSetAdapterPowerSaving = "setAdapterPowerSaving";
inline constexpr std::string_view kUsage = "usage";
}  // namespace kind

// One admitted run, from begin to end.
class Task {
 public:
  Task(Service& s, const ctx::Context& parent, std::string id, std::string kind);

  const ctx::Context& ctx() const { return scope_.context(); }
  const std::string& id() const { return id_; }
  const std::string& kind() const { return kind_; }
  Service& service() const { return s_; }

  // Sends one "netprogress" event with these fields; nothing when the run
  // has no request id.
  void progress(json::Value fields) const;

 private:
  friend class Service;
  Service& s_;
  ctx::Scope scope_;
  std::string id_;
  std::string kind_;
  bool cancelled_ = false;  // guarded by Service::mu_
  std::chrono::steady_clock::time_point started_;
};

// What the host hands the service.
struct ServiceDeps {
  logging::Logger log{};  // already carries svc=nettest
  std::function<void(json::Value)> emit{};
  // True while a game session runs.
  std::function<bool()> inSession{};
  ctx::Context ctx = ctx::Context::Background();
  // Relay short names for resolve; may be null (names then go to DNS only).
  std::shared_ptr<RelayNames> relayNames{};
  std::size_t maxProbeThreads = ProbeWorkers::kDefaultMaxThreads;
  // The NAT test's STUN servers.
  StunSettings stun{};
};

class Service {
 public:
  explicit Service(ServiceDeps deps);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Admits a run or says why not. Every diagnostic calls it with
  // exclusive = true before any network work.
  std::expected<std::shared_ptr<Task>, Result> begin(std::string_view kind,
                                                     const std::string& requestId, bool exclusive);
  // Ends an admitted run; turns the result into "cancelled" when the page
  // cancelled it.
  void end(Task& task, Result& result);
  // Asks the run with this request id to stop; unknown or empty ids do
  // nothing.
  void Cancel(const std::string& requestId);

  const logging::Logger& log() const { return deps_.log; }
  void emit(json::Value event) const;
  RelayNames* relayNames() const { return deps_.relayNames.get(); }
  const StunSettings& stun() const { return deps_.stun; }
  ProbeWorkers& workers() { return workers_; }

 private:
  ServiceDeps deps_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Task>, std::less<>> tasks_;
  std::set<std::string, std::less<>> kinds_;
  ProbeWorkers workers_;
};

}  // namespace kestru::nettest
