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
        [this, args = std::move(args)](const ctx::Context& c, Stub& stub) -> Outcome {
          cg::LaunchRequest request;
          request.set_deviceid(args.device_id);
          request.set_appmetaid(args.app_meta_id);
          request.set_configid(args.config_id);
          request.set_iscustomgame(args.is_custom_game);
          for (const std::string& route : args.routes) request.add_routes(route);
          request.set_gamename(args.game_name);
          request.set_configname(args.config_name);
          request.set_matchid(args.match_id);
          request.set_nostartgamerequested(args.no_start_game_requested);
          request.set_forcemultipath(args.force_multipath);
          log_.Debug("launch", {{"req", request.ShortDebugString()}});

          cg::LaunchResponse response;
          if (Outcome outcome = Unary(c, stub, &Stub::Launch, request, response); !outcome) {
            return outcome;
          }
          const std::int32_t code = ResponseCodeOf(response);
          {
            std::lock_guard lock(mu_);
            game_session_id_ = response.gamesessionid();
          }
          info(2, code);
          if (code != cg::SUCCESS && code != cg::LAUNCH_REQUIRE_START_GAME_MANUALLY) return {};
          if (SessionObserver* o = observer()) {
            o->SessionStarted(response.gamesessionid(),
                              args.game_name.empty() ? gameName(args.app_meta_id) : args.game_name);
          }
          emit(std::move(newEvent("launch")
                             .Set("msg", "game has launched")
                             .Set("GameSessionID", response.gamesessionid())
                             .Set("DeviceID", args.device_id)
                             .Set("AppMetaID", args.app_meta_id)
                             .Set("ConfigID", args.config_id)
                             .Set("AppMetaCoverURL", nullptr)
                             .Set("Name", nullptr)
                             .Set("launchtype", "Gui")));
          return {};
        });
}

void Client::StopGame() {
  async("stopGame", limits_.stop_game, [this](const ctx::Context& c, Stub& stub) -> Outcome {
    cg::StopRequest request;
    {
      std::lock_guard lock(mu_);
      request.set_deviceid(device_id_);
      request.set_gamesessionid(game_session_id_);
    }
    cg::StopResponse response;
    if (Outcome outcome = Unary(c, stub, &Stub::Stop, request, response); !outcome) return outcome;
    const std::int32_t code = ResponseCodeOf(response);
    if (code == cg::SUCCESS) {
      if (SessionObserver* o = observer()) o->SessionStopped(request.gamesessionid());
    }
    info(3, code);
    return {};
  });
}

void Client::GetCurrentGameSessionID() {
  async("getCurrentGameSessionID", limits_.get_current_game_session_id,
        [this](const ctx::Context& c, Stub& stub) -> Outcome {
          cg::GetCurrentGameSessionIDRequest request;
          request.set_deviceid(DeviceID());
          cg::GetCurrentGameSessionIDResponse response;
          if (Outcome outcome = Unary(c, stub, &Stub::GetCurrentGameSessionID, request, response);
              !outcome) {
            return outcome;
          }
          const std::int32_t code = ResponseCodeOf(response);
          {
            std::lock_guard lock(mu_);
            game_session_id_ = response.gamesessionid();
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
          return {};
        });
}

std::expected<json::Value, CallError> Client::ResetCachePath() {
  const std::shared_ptr<Stub> stub = rpc();
  if (!stub) return std::unexpected(CallError::Host(kNotInitialised));
  cg::ResetCachPathRequest request;
  {
    std::lock_guard lock(mu_);
    request.set_deviceid(device_id_);
    request.set_gamesessionid(game_session_id_);
  }
  cg::ResetCachPathResponse response;
  ctx::Scope deadline(connectionContext(*stub), limits_.reset_cache_path);
  if (Outcome outcome = Unary(deadline.context(), *stub, &Stub::ResetCachePath, request, response);
      !outcome) {
    log_.Warn("grpc call failed", {{"call", "resetCachePath"}, {"err", outcome.error()}});
    return std::unexpected(outcome.error());
  }
  const std::int32_t code = ResponseCodeOf(response);
  log_.Info("resetCachePath", {{"result", CodeName(code)}});
  return withResult(json::Value::Map(), code);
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
    session = game_session_id_;
    if (running) {
      refusal = latest_only ? cg::QUANDREL_ERROR_CODE_STREAM_LATEST_WINDOWS_STATS_IS_RUNNING
                            : cg::QUANDREL_ERROR_CODE_STREAM_WINDOWS_STATS_IS_RUNNING;
    } else if (device_id_.empty()) {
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
    info(4, refusal);
    return;
  }
  info(4, cg::SUCCESS);
  tasks_.Go([this, slot, stub = std::move(stub), session, window_minutes, latest_only] {
    runStatsStream(slot, *stub, session, window_minutes, latest_only);
  });
}

void Client::runStatsStream(const StreamSlot& slot, Stub& stub, const std::string& gsid,
                            std::int32_t window_minutes, bool latest_only) {
  const std::string_view name = latest_only ? "streamLatestWindowedStats" : "streamWindowedStats";
  const ctx::Context& scope = slot.scope->context();
  grpc::Status status;
  std::size_t received = 0;
  {
    cg::WindowedStatsRequest request;
    request.set_gamesessionid(gsid);
    request.set_windowsizeminutes(window_minutes);
    BoundContext call(scope);
    std::unique_ptr<grpc::ClientReaderInterface<cg::WindowedStatsResponse>> reader =
        stub.StreamWindowedStats(call.get(), request);
    cg::WindowedStatsResponse message;
    google::protobuf::Timestamp newest;
    while (reader->Read(&message)) {
      ++received;
      if (!latest_only) {
        emitWindowedStats("streamwindowedstats", message, AllSamples(message));
        continue;
      }
      for (const cg::NSCPOutputMetric* sample : UnsentSamples(message, newest)) {
        emitWindowedStats("streamwindowedstats", message, {sample});
      }
    }
    status = call.Normalize(reader->Finish());
  }
  // The slot is free before the end is reported, so whoever reads the
  // report can start the stream again at once.
  {
    std::lock_guard lock(mu_);
    StreamSlot& mine = latest_only ? latest_ : ping_;
    if (mine.scope == slot.scope) mine = {};
  }
  if (received == 0 && !status.ok() && !scope.Done()) {
    log_.Warn(std::string(name) + " failed",
              {{"gsid", gsid}, {"err", CallError::FromStatus(status)}});
  } else {
    logStreamEnd(scope, name, gsid, received, status);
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
  info(6, cg::SUCCESS);
}

// --- One-shot statistics ----------------------------------------------------

void Client::WindowedStats(std::int32_t window_minutes) {
  unguardedTask(
      "windowedStats", [this, window_minutes](const ctx::Context& c, Stub& stub) -> Outcome {
        cg::WindowedStatsRequest request;
        request.set_gamesessionid(GameSessionID());
        request.set_windowsizeminutes(window_minutes);
        cg::WindowedStatsResponse response;
        if (Outcome outcome = Unary(c, stub, &Stub::WindowedStats, request, response); !outcome) {
          return outcome;
        }
        const std::int32_t code = ResponseCodeOf(response);
        info(7, code);
        if (code == cg::SUCCESS) emitWindowedStats("windowedstats", response, AllSamples(response));
        return {};
      });
}

void Client::GetGameSessionCounters() {
  cg::GameSessionCountersRequest request;
  {
    std::lock_guard lock(mu_);
    request.set_gamesessionid(stopped_game_session_id_);
  }
  guarded(
      "getGameSessionCounters", limits_.game_session_counters,
      [&](const ctx::Context& c, Stub& stub) -> Outcome {
        cg::GameSessionCountersResponse response;
        if (Outcome outcome = Unary(c, stub, &Stub::GameSessionCounters, request, response);
            !outcome) {
          return outcome;
        }
        const std::int32_t code = ResponseCodeOf(response);
        info(22, code);
        if (code == cg::SUCCESS) {
          emit(std::move(newEvent("gamesessioncounters")
                             .Set("hops", csjson::Message(response.has_totals() ? &response.totals()
                                                                                : nullptr))));
        }
        return {};
      });
}

void Client::SortByPing() {
  unguardedTask("sortByPing", [this](const ctx::Context& c, Stub& stub) -> Outcome {
    cg::SortByPingRequest request;
    request.set_deviceid(DeviceID());
    cg::SortByPingResponse response;
    if (Outcome outcome = Unary(c, stub, &Stub::SortByPing, request, response); !outcome) {
      return outcome;
    }
    const std::int32_t code = ResponseCodeOf(response);
    info(16, code);
    if (code == cg::SUCCESS) {
      emitListOf("proxysort", "proxies", csjson::Messages(response.proxieslatency()));
    }
    return {};
  });
}

void Client::GetTraceroute(std::string target) {
  async("getTraceroute", limits_.traceroute,
        [this, target = std::move(target)](const ctx::Context& c, Stub& stub) -> Outcome {
          cg::GetTracerouteRequest request;
          request.set_target(target);
          cg::GetTracerouteResponse response;
          if (Outcome outcome = Unary(c, stub, &Stub::GetTraceroute, request, response); !outcome) {
            return outcome;
          }
          const std::int32_t code = ResponseCodeOf(response);
          info(21, code);
          if (code == cg::SUCCESS) {
            emitListOf("traceroute", "hops", csjson::Messages(response.tracehops()));
          }
          return {};
        });
}

}  // namespace kestru::grpcclient
