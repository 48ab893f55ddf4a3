// Game launch and stop, the current game session, and the statistics calls
// and streams.

#include <grpcpp/support/sync_stream.h>

#include "launcher/internal/csjson/csjson.h"
#include "launcher/internal/grpcclient/client.h"

namespace kestru::grpcclient {

namespace cg = controllergrpc;

namespace {

bool IsZero(const google::protobuf::Timestamp& t) { return t.seconds() == 0 && t.nanos() == 0; }

bool Later(const google::protobuf::Timestamp& a, const google::protobuf::Timestamp& b) {
  return a.seconds() != b.seconds() ? a.seconds() > b.seconds() : a.nanos() > b.nanos();
}

// The samples of `message` that the latest-statistics stream has not sent
// yet, oldest first; `newest` is the time of the newest sample sent so far
// (zero at the start) and is moved on. A message without samples gives one
// absent sample, so the page still sees the window's figures.
std::vector<const cg::NSCPOutputMetric*> UnsentSamples(const cg::WindowedStatsResponse& message,
                                                       google::protobuf::Timestamp& newest) {
  if (message.metrics().empty()) return {nullptr};
  const cg::NSCPOutputMetric& last = *message.metrics().rbegin();
  if (!last.has_timestamp()) return {&last};
  if (IsZero(newest)) {
    newest = last.timestamp();
    return {&last};
  }
  std::vector<const cg::NSCPOutputMetric*> unsent;
  for (const cg::NSCPOutputMetric& sample : message.metrics()) {
    if (sample.has_timestamp() && Later(sample.timestamp(), newest)) unsent.push_back(&sample);
  }
  if (!unsent.empty()) newest = unsent.back()->timestamp();
  return unsent;
}

std::vector<const cg::NSCPOutputMetric*> AllSamples(const cg::WindowedStatsResponse& message) {
  std::vector<const cg::NSCPOutputMetric*> all;
  all.reserve(static_cast<std::size_t>(message.metrics().size()));
  for (const cg::NSCPOutputMetric& sample : message.metrics()) all.push_back(&sample);
  return all;
}

}  // namespace

// --- Launch and stop --------------------------------------------------------

void Client::LaunchGame(LaunchArgs args) {
  async("launch", limits_.launch,
        Exchange(
            &Stub::Launch,
            [this, args](cg::LaunchRequest& request) {
              request.set_deviceid(args.deviceId);
              request.set_appmetaid(args.appMetaId);
              request.set_configid(args.configId);
              request.set_iscustomgame(args.isCustomGame);
              for (const std::string& route : args.routes) request.add_routes(route);
              request.set_gamename(args.gameName);
              request.set_configname(args.configName);
              request.set_matchid(args.matchId);
              request.set_nostartgamerequested(args.noStartGameRequested);
              request.set_forcemultipath(args.forceMultipath);
              log_.Debug("launch", {{"req", request.ShortDebugString()}});
            },
            [this, args](const cg::LaunchResponse& response) {
              const std::int32_t code = ResponseCodeOf(response);
              {
                std::lock_guard lock(mu_);
                gameSessionId_ = response.gamesessionid();
              }
              report(InfoEvent::kLaunchGame, code);
              if (code != cg::SUCCESS && code != cg::LAUNCH_REQUIRE_START_GAME_MANUALLY) return;
              if (SessionObserver* o = observer()) {
                o->SessionStarted(response.gamesessionid(),
                                  args.gameName.empty() ? gameName(args.appMetaId) : args.gameName);
              }
              emit(std::move(newEvent("launch")
                                 .Set("msg", "game has launched")
                                 .Set("GameSessionID", response.gamesessionid())
                                 .Set("DeviceID", args.deviceId)
                                 .Set("AppMetaID", args.appMetaId)
                                 .Set("ConfigID", args.configId)
                                 .Set("AppMetaCoverURL", nullptr)
                                 .Set("Name", nullptr)
                                 .Set("launchtype", "Gui")));
            }));
}

void Client::StopGame() {
  async("stopGame", limits_.stopGame, [this](const ctx::Context& c, Stub& stub) -> Outcome {
    cg::StopRequest request;
    {
      std::lock_guard lock(mu_);
      request.set_deviceid(deviceId_);
      request.set_gamesessionid(gameSessionId_);
    }
    cg::StopResponse response;
    if (Outcome outcome = Unary(c, stub, &Stub::Stop, request, response); !outcome) return outcome;
    const std::int32_t code = ResponseCodeOf(response);
    if (code == cg::SUCCESS) {
      if (SessionObserver* o = observer()) o->SessionStopped(request.gamesessionid());
    }
    report(InfoEvent::kStopGame, code);
    return {};
  });
}

void Client::GetCurrentGameSessionID() {
  async("getCurrentGameSessionID", limits_.getCurrentGameSessionId,
        Exchange(&Stub::GetCurrentGameSessionID, deviceRequest(),
                 [this](const cg::GetCurrentGameSessionIDResponse& response) {
                   const std::int32_t code = ResponseCodeOf(response);
                   {
                     std::lock_guard lock(mu_);
                     gameSessionId_ = response.gamesessionid();
                   }
                   if (!response.gamesessionid().empty() && code == cg::SUCCESS) {
                     if (SessionObserver* o = observer()) {
                       o->SessionStarted(response.gamesessionid(), gameName(response.appmetaid()));
                     }
                   }
                   emit(withResult(newEvent("gamestat")
                                       .Set("msg", "Get Game Session ID")
                                       .Set("gsid", response.gamesessionid())
                                       .Set("appMetaID", response.appmetaid())
                                       .Set("configID", response.configid())
                                       .Set("code", code),
                                   code));
                 }));
}

std::expected<json::Value, CallError> Client::ResetCachePath() {
  json::Value result;
  const Outcome outcome = within(limits_.resetCachePath,
                                 Exchange(
                                     &Stub::ResetCachePath,
                                     [this](cg::ResetCachPathRequest& request) {
                                       std::lock_guard lock(mu_);
                                       request.set_deviceid(deviceId_);
                                       request.set_gamesessionid(gameSessionId_);
                                     },
                                     [this, &result](const cg::ResetCachPathResponse& response) {
                                       const std::int32_t code = ResponseCodeOf(response);
                                       log_.Info("resetCachePath", {{"result", CodeName(code)}});
                                       result = withResult(json::Value::Map(), code);
                                     }));
  if (!outcome) {
    if (outcome.error().status()) {
      log_.Warn("grpc call failed", {{"call", "resetCachePath"}, {"err", outcome.error()}});
    }
    return std::unexpected(outcome.error());
  }
  return result;
}

// --- Statistics streams -----------------------------------------------------

void Client::StreamWindowedStats(std::int32_t window_minutes) {
  startStatsStream(window_minutes, /*latest_only=*/false);
}

void Client::StreamLatestWindowedStats(std::int32_t window_minutes) {
  startStatsStream(window_minutes, /*latest_only=*/true);
}

void Client::startStatsStream(std::int32_t window_minutes, bool latest_only) {
  std::shared_ptr<Stub> stub = rpc();
  if (!stub) return;
  const ctx::Context connection = connectionContext(*stub);
  std::int32_t refusal = 0;
  StreamSlot slot;
  std::string session;
  {
    // Checked and claimed in one hold, so two concurrent starts cannot both
    // run and StopPingStats always sees the stream that runs.
    std::lock_guard lock(mu_);
    StreamSlot& running = latest_only ? latest_ : ping_;
    session = gameSessionId_;
    if (running) {
      refusal = latest_only ? cg::QUANDREL_ERROR_CODE_STREAM_LATEST_WINDOWS_STATS_IS_RUNNING
                            : cg::QUANDREL_ERROR_CODE_STREAM_WINDOWS_STATS_IS_RUNNING;
    } else if (deviceId_.empty()) {
      refusal = latest_only ? cg::QUANDREL_ERROR_CODE_STREAM_LATEST_WINDOWS_STATS_DEVICE_ID_IS_EMPTY
                            : cg::QUANDREL_ERROR_CODE_STREAM_WINDOWS_STATS_DEVICE_ID_IS_EMPTY;
    } else if (session.empty()) {
      refusal = latest_only
                    ? cg::QUANDREL_ERROR_CODE_STREAM_LATEST_WINDOWS_STATS_GAME_SESSION_ID_IS_EMPTY
                    : cg::QUANDREL_ERROR_CODE_STREAM_WINDOWS_STATS_GAME_SESSION_ID_IS_EMPTY;
    } else {
      slot = {std::make_shared<ctx::Scope>(connection), std::make_shared<std::latch>(1)};
      running = slot;
    }
  }
  if (refusal != 0) {
    report(InfoEvent::kStatsStreamStarted, refusal);
    return;
  }
  report(InfoEvent::kStatsStreamStarted, cg::SUCCESS);
  tasks_.Go([this, slot, stub = std::move(stub), session, window_minutes, latest_only] {
    runStatsStream(slot, *stub, session, window_minutes, latest_only);
  });
}

void Client::runStatsStream(const StreamSlot& slot, Stub& stub, const std::string& gsid,
                            std::int32_t window_minutes, bool latest_only) {
  const std::string_view name = latest_only ? "streamLatestWindowedStats" : "streamWindowedStats";
  const ctx::Context& scope = slot.scope->context();
  StreamEnd end;
  {
    cg::WindowedStatsRequest request;
    request.set_gamesessionid(gsid);
    request.set_windowsizeminutes(window_minutes);
    google::protobuf::Timestamp newest;
    end = ReadStream(scope, stub, &Stub::StreamWindowedStats, request,
                     [&](const cg::WindowedStatsResponse& message) {
                       if (!latest_only) {
                         emitWindowedStats("streamwindowedstats", message, AllSamples(message));
                         return true;
                       }
                       for (const cg::NSCPOutputMetric* sample : UnsentSamples(message, newest)) {
                         emitWindowedStats("streamwindowedstats", message, {sample});
                       }
                       return true;
                     });
  }
  // The slot is free before the end is reported, so whoever reads the
  // report can start the stream again at once.
  {
    std::lock_guard lock(mu_);
    StreamSlot& mine = latest_only ? latest_ : ping_;
    if (mine.scope == slot.scope) mine = {};
  }
  if (end.received == 0 && !end.status.ok() && !scope.Done()) {
    log_.Warn(std::string(name) + " failed",
              {{"gsid", gsid}, {"err", CallError::FromStatus(end.status)}});
  } else {
    logStreamEnd(scope, name, gsid, end.received, end.status);
  }
  slot.scope->Cancel();
  slot.done->count_down();
}

void Client::logStreamEnd(const ctx::Context& scope, std::string_view name, const std::string& gsid,
                          std::size_t received, const grpc::Status& status) {
  const std::string prefix(name);
  if (scope.Done()) {
    log_.Info(prefix + " stopped", {{"gsid", gsid}, {"received", received}});
  } else if (status.ok()) {
    log_.Warn(prefix + " ended by controller", {{"gsid", gsid}, {"received", received}});
  } else {
    log_.Warn(prefix + " stream error",
              {{"gsid", gsid}, {"received", received}, {"err", CallError::FromStatus(status)}});
  }
}

void Client::StopPingStats() {
  StreamSlot ping, latest;
  {
    std::lock_guard lock(mu_);
    ping = ping_;
    latest = latest_;
  }
  for (const StreamSlot* slot : {&ping, &latest}) {
    if (!*slot) continue;
    slot->scope->Cancel();
    slot->done->wait();
  }
  report(InfoEvent::kStatsStreamsStopped, cg::SUCCESS);
}

// --- One-shot statistics ----------------------------------------------------

void Client::WindowedStats(std::int32_t window_minutes) {
  unguardedTask("windowedStats", Exchange(
                                     &Stub::WindowedStats,
                                     [this, window_minutes](cg::WindowedStatsRequest& request) {
                                       request.set_gamesessionid(GameSessionID());
                                       request.set_windowsizeminutes(window_minutes);
                                     },
                                     [this](const cg::WindowedStatsResponse& response) {
                                       const std::int32_t code = ResponseCodeOf(response);
                                       report(InfoEvent::kHistoricalStats, code);
                                       if (code == cg::SUCCESS) {
                                         emitWindowedStats("windowedstats", response,
                                                           AllSamples(response));
                                       }
                                     }));
}

void Client::GetGameSessionCounters() {
  cg::GameSessionCountersRequest request;
  {
    std::lock_guard lock(mu_);
    request.set_gamesessionid(stoppedGameSessionId_);
  }
  guarded("getGameSessionCounters", limits_.gameSessionCounters,
          Exchange(&Stub::GameSessionCounters, Sending(std::move(request)),
                   [this](const cg::GameSessionCountersResponse& response) {
                     const std::int32_t code = ResponseCodeOf(response);
                     report(InfoEvent::kGameSessionCounters, code);
                     if (code != cg::SUCCESS) return;
                     emit(std::move(
                         newEvent("gamesessioncounters")
                             .Set("hops", csjson::Message(response.has_totals() ? &response.totals()
                                                                                : nullptr))));
                   }));
}

void Client::SortByPing() {
  unguardedTask(
      "sortByPing",
      Exchange(&Stub::SortByPing, deviceRequest(), [this](const cg::SortByPingResponse& response) {
        const std::int32_t code = ResponseCodeOf(response);
        report(InfoEvent::kSortByPing, code);
        if (code != cg::SUCCESS) return;
        emitListOf("proxysort", "proxies", csjson::Messages(response.proxieslatency()));
      }));
}

void Client::GetTraceroute(std::string target) {
  cg::GetTracerouteRequest request;
  request.set_target(std::move(target));
  async("getTraceroute", limits_.traceroute,
        Exchange(&Stub::GetTraceroute, Sending(std::move(request)),
                 [this](const cg::GetTracerouteResponse& response) {
                   const std::int32_t code = ResponseCodeOf(response);
                   report(InfoEvent::kTraceroute, code);
                   if (code != cg::SUCCESS) return;
                   emitListOf("traceroute", "hops", csjson::Messages(response.tracehops()));
                 }));
}

}  // namespace kestru::grpcclient
