#pragma once

// The tracker: holds the one game session the overlay follows, folds the
// controller's notifications, statistics windows and session counters into
// it, and publishes a new feed snapshot after every change.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/controllergrpc/controllergrpc.grpc.pb.h"
#include "launcher/controllergrpc/controllergrpc.pb.h"
#include "launcher/controllergrpc/status_text.h"
#include "launcher/feed/model.h"
#include "launcher/feed/server.h"
#include "launcher/internal/ctx/context.h"

namespace kestru::feed::controller {

// The two controller calls the tracker makes, with the generated stub's
// signatures.
class StatsClient {
 public:
  virtual ~StatsClient() = default;
  virtual std::unique_ptr<grpc::ClientReaderInterface<::controllergrpc::WindowedStatsResponse>>
  StreamWindowedStats(grpc::ClientContext* context,
                      const ::controllergrpc::WindowedStatsRequest& request) = 0;
  virtual grpc::Status GameSessionCounters(
      grpc::ClientContext* context, const ::controllergrpc::GameSessionCountersRequest& request,
      ::controllergrpc::GameSessionCountersResponse* response) = 0;
};

// "rpc error: code = Unavailable desc = ..."
using rpc::StatusText;

// A failure on the caller's side, before any call reached the controller
// (no connection): a status that ErrorText shows as `text` alone.
grpc::Status HostError(std::string text);
// The text OnError gets: a host error's own text, else StatusText.
std::string ErrorText(const grpc::Status& status);

// Both calls' failure while there is no controller connection; OnError gets
// kNotConnected as it is.
inline constexpr std::string_view kNotConnected = "not connected to the controller";
grpc::Status NotConnected();

// What a zero field of RunOptions stands for.
inline constexpr std::int32_t kDefaultWindowMinutes = 2;
inline constexpr std::chrono::milliseconds kDefaultCountersInterval{5000};
inline constexpr std::chrono::milliseconds kDefaultMinBackoff{1000};
inline constexpr std::chrono::milliseconds kDefaultMaxBackoff{15000};

struct RunOptions {
  // A zero field takes its default.
  std::int32_t windowMinutes = 0;
  std::chrono::milliseconds countersInterval{0};
  std::chrono::milliseconds minBackoff{0};
  std::chrono::milliseconds maxBackoff{0};
  // Told about failed calls: the operation's name and the error.
  std::function<void(std::string_view op, const std::string& error)> onError;
  // The pause between stream attempts; false when the scope ended first.
  // Default: a plain wait on the scope.
  std::function<bool(const ctx::Context&, std::chrono::milliseconds)> pause;
};

class Tracker {
 public:
  using Clock = std::function<Time()>;
  static Time SystemNow();

  explicit Tracker(Server& server, Clock now = SystemNow);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  void SessionStarted(std::string_view id, std::string_view game);
  // An empty id clears whatever session is tracked.
  void SessionStopped(std::string_view id);
  void Notification(const ::controllergrpc::StreamNotificationResponse& message);
  // A window or counters answer for a session other than the tracked one is
  // dropped, as are answers with a failure code.
  void WindowedStats(std::string_view id, const ::controllergrpc::WindowedStatsResponse& window);
  void Counters(std::string_view id, const ::controllergrpc::GameSessionCountersResponse& answer);

  // Pulls statistics and counters for session `id` until `scope` ends;
  // returns why it ended.
  ctx::Cause Run(const ctx::Context& scope, StatsClient& stats, const std::string& id,
                 RunOptions options);

  // The tracked session's id, empty when none.
  std::string SessionId() const;

 private:
  struct TrackedSession {
    std::string id;
    std::string game;
    Time startedAt;
    std::optional<::controllergrpc::WindowedStatsResponse> stats;
    std::optional<Totals> totals;
    std::vector<std::string> proxies;
  };

  void SessionStartedLocked(std::string_view id, std::string_view game);
  void SessionStoppedLocked(std::string_view id);
  void PublishLocked();
  void CountersLoop(const ctx::Context& scope, StatsClient& stats, const std::string& id,
                    const RunOptions& options);
  // One stream attempt; true when at least one window arrived.
  bool StreamOnce(const ctx::Context& scope, StatsClient& stats, const std::string& id,
                  const RunOptions& options);

  Server& srv_;
  const Clock now_;
  mutable std::mutex mu_;
  std::optional<TrackedSession> session_;
};

}  // namespace kestru::feed::controller
