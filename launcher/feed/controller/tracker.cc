#include "launcher/feed/controller/tracker.h"

#include <algorithm>
#include <thread>

#include "launcher/feed/controller/convert.h"
#include "launcher/internal/ctx/tasks.h"
#include "launcher/internal/grpcclient/bound_context.h"

namespace kestru::feed::controller {
namespace {

namespace cg = ::controllergrpc;
using std::chrono::milliseconds;

bool Failed(bool has_response, const cg::ControllerResponse& response) {
  return has_response && response.code() != cg::SUCCESS;
}

void FillDefaults(RunOptions& o) {
  if (o.windowMinutes == 0) o.windowMinutes = kDefaultWindowMinutes;
  if (o.countersInterval.count() == 0) o.countersInterval = kDefaultCountersInterval;
  if (o.minBackoff.count() == 0) o.minBackoff = kDefaultMinBackoff;
  if (o.maxBackoff.count() == 0) o.maxBackoff = kDefaultMaxBackoff;
  if (!o.onError) o.onError = [](std::string_view, const std::string&) {};
  if (!o.pause) o.pause = [](const ctx::Context& c, milliseconds d) { return ctx::Sleep(c, d); };
}

// Marks the statuses made by HostError; no controller sends these details.
constexpr std::string_view kHostErrorDetails = "kestru.host-error";

}  // namespace

grpc::Status HostError(std::string text) {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, std::move(text),
                      std::string(kHostErrorDetails));
}

grpc::Status NotConnected() { return HostError(std::string(kNotConnected)); }

std::string ErrorText(const grpc::Status& status) {
  if (status.error_details() == kHostErrorDetails) return status.error_message();
  return StatusText(status);
}

Time Tracker::SystemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Tracker::Tracker(Server& server, Clock now) : srv_(server), now_(std::move(now)) {}

std::string Tracker::SessionId() const {
  std::lock_guard lock(mu_);
  return session_ ? session_->id : std::string();
}

void Tracker::SessionStarted(std::string_view id, std::string_view game) {
  std::lock_guard lock(mu_);
  SessionStartedLocked(id, game);
}

void Tracker::SessionStartedLocked(std::string_view id, std::string_view game) {
  if (id.empty()) return;
  if (session_ && session_->id == id) {
    // A name learnt late completes the session without restarting it.
    if (session_->game.empty()) {
      session_->game = std::string(game);
      PublishLocked();
    }
    return;
  }
  session_.emplace();
  session_->id = std::string(id);
  session_->game = std::string(game);
  session_->startedAt = now_();
  PublishLocked();
}

void Tracker::SessionStopped(std::string_view id) {
  std::lock_guard lock(mu_);
  SessionStoppedLocked(id);
}

void Tracker::SessionStoppedLocked(std::string_view id) {
  if (!session_) return;
  if (!id.empty() && id != session_->id) return;
  session_.reset();
  PublishLocked();
}

void Tracker::Notification(const cg::StreamNotificationResponse& message) {
  if (Failed(message.has_response(), message.response())) return;
  std::lock_guard lock(mu_);
  switch (message.type()) {
    case cg::AUTO_DETECTION_STARTED:
      SessionStartedLocked(message.autodetectiondata().gamesessionid(),
                           message.autodetectiondata().name());
      break;
    case cg::MAIN_CONNECTION_ESTABLISHED: {
      const auto& proxies = message.mainconnectiondata().proxies();
      if (proxies.empty() || !session_) break;
      session_->proxies.assign(proxies.begin(), proxies.end());
      PublishLocked();
      break;
    }
    case cg::GAME_SESSION_STOPPED:
      SessionStoppedLocked(message.gamesessionstopdata().gamesessionid());
      break;
    default:
      break;
  }
}

void Tracker::WindowedStats(std::string_view id, const cg::WindowedStatsResponse& window) {
  if (Failed(window.has_response(), window.response())) return;
  std::lock_guard lock(mu_);
  // A task cancelled for an older session may still deliver one window.
  if (!session_ || id != session_->id) return;
  session_->stats = window;
  srv_.SetHistory(History(&*session_->stats));
  PublishLocked();
}

void Tracker::Counters(std::string_view id, const cg::GameSessionCountersResponse& answer) {
  if (Failed(answer.has_response(), answer.response()) || !answer.has_totals()) return;
  std::lock_guard lock(mu_);
  if (!session_ || id != session_->id) return;
  session_->totals = Totals{answer.totals().inoctets(), answer.totals().outoctets()};
  PublishLocked();
}

void Tracker::PublishLocked() {
  // The feed never waits for its consumers, so publishing under the lock
  // keeps snapshots in the order of the changes that made them.
  if (!session_) {
    feed::Snapshot idle;
    idle.state = kStateIdle;
    idle.display = kDisplayNone;
    srv_.Publish(std::move(idle));
    return;
  }
  feed::Snapshot s = Snapshot(session_->stats ? &*session_->stats : nullptr);
  s.session = Session{session_->id, session_->game, session_->startedAt};
  s.totals = session_->totals;
  if (s.paths.empty() && !session_->proxies.empty()) {
    s.paths.push_back(Path{session_->proxies, {}});
  }
  srv_.Publish(std::move(s));
}

ctx::Cause Tracker::Run(const ctx::Context& scope, StatsClient& stats, const std::string& id,
                        RunOptions options) {
  FillDefaults(options);
  std::jthread counters([&] { CountersLoop(scope, stats, id, options); });
  auto backoff = options.minBackoff;
  while (!scope.Done()) {
    const bool received = StreamOnce(scope, stats, id, options);
    if (scope.Done()) break;
    if (received) backoff = options.minBackoff;
    if (!options.pause(scope, backoff)) break;
    backoff = std::min(options.maxBackoff, backoff * 2);
  }
  counters.join();
  return scope.Err();
}

bool Tracker::StreamOnce(const ctx::Context& scope, StatsClient& stats, const std::string& id,
                         const RunOptions& options) {
  ctx::Scope attempt(scope);
  grpcclient::BoundContext call(attempt.context());
  cg::WindowedStatsRequest request;
  request.set_gamesessionid(id);
  request.set_windowsizeminutes(options.windowMinutes);

  bool received = false;
  auto reader = stats.StreamWindowedStats(call.get(), request);
  if (!reader) {
    if (!scope.Done()) options.onError("StreamWindowedStats", "stream not opened");
    return false;
  }
  cg::WindowedStatsResponse window;
  while (reader->Read(&window)) {
    received = true;
    WindowedStats(id, window);
  }
  const grpc::Status status = reader->Finish();
  attempt.Cancel();
  // The normal end of the stream is no error; neither is our own cancel.
  if (!status.ok() && !scope.Done()) options.onError("StreamWindowedStats", ErrorText(status));
  return received;
}

void Tracker::CountersLoop(const ctx::Context& scope, StatsClient& stats, const std::string& id,
                           const RunOptions& options) {
  auto next = ctx::Clock::now();
  while (!scope.Done()) {
    {
      grpcclient::BoundContext call(scope);
      // The interval bounds each call; the end of the scope still cancels it.
      call.get()->set_deadline(std::chrono::system_clock::now() + options.countersInterval);
      cg::GameSessionCountersRequest request;
      request.set_gamesessionid(id);
      cg::GameSessionCountersResponse answer;
      const grpc::Status status = stats.GameSessionCounters(call.get(), request, &answer);
      if (!status.ok()) {
        if (!scope.Done()) options.onError("GameSessionCounters", ErrorText(status));
      } else {
        Counters(id, answer);
      }
    }
    // A ticker: calls start every interval, however long each one took.
    next += options.countersInterval;
    const auto now = ctx::Clock::now();
    if (next < now) next = now;
    if (!ctx::Sleep(scope, next - now)) break;
  }
}

}  // namespace kestru::feed::controller
