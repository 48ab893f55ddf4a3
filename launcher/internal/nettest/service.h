#pragma once

// The frame every diagnostic runs in: admission (one run per kind, none
// during a game session, unique request ids), progress events, cancellation
// from the page, and the log records of each run.

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/ctx/tasks.h"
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
  friend class RunningTask;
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

 private:
  ServiceDeps deps_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Task>, std::less<>> tasks_;
  std::set<std::string, std::less<>> kinds_;
};

// An admitted run from begin to its end on every way out. The run's own
// threads (its workers and its progress reporter) live here, so they are
// stopped and joined before the run ends, and the kind is free again even
// when the run throws or a thread cannot start.
class RunningTask {
 public:
  explicit RunningTask(std::shared_ptr<Task> task);
  RunningTask(const RunningTask&) = delete;
  RunningTask& operator=(const RunningTask&) = delete;
  // A run left without end() (an exception, say) is cancelled, its threads
  // are joined, and it ends as unavailable.
  ~RunningTask();

  Task& task() const { return *task_; }
  const ctx::Context& ctx() const { return task_->ctx(); }

  // Runs fn on a thread of the run. When no thread can start the run is
  // cancelled (so the workers already started wind down) and the error says
  // why. An exception that escapes fn cancels the run; wait() and end()
  // throw it again on the caller's thread.
  std::expected<void, std::string> go(std::function<void()> fn);
  // Calls fn once a second on a thread of the run until end(); errors and
  // exceptions as for go.
  std::expected<void, std::string> reportEverySecond(std::function<void()> fn);
  // Waits for every thread started with go.
  void wait();
  // Stops the reporter and waits for it; end() does too.
  void stopReporting();
  // Stops the reporter, waits for the workers and ends the run with
  // `result` (which becomes "cancelled" when the page cancelled the run).
  void end(Result& result);

 private:
  std::expected<void, std::string> start(ctx::TaskGroup& group, std::function<void()> fn);
  void stopThreads();
  void keepFirstError(std::exception_ptr error);
  void rethrowFirstError();

  std::shared_ptr<Task> task_;
  ctx::Scope stopReporter_;
  ctx::TaskGroup workers_;
  ctx::TaskGroup reporter_;
  std::mutex errorMu_;
  std::exception_ptr firstError_;  // guarded by errorMu_
  bool ended_ = false;
};

}  // namespace kestru::nettest
