#pragma once

// The launcher's side of the overlay feed: owns the feed server and the
// tracker, serves the feed, follows game sessions as the RPC client's
// observer, and runs one statistics task per session against whatever
// controller connection is live at the time of each call.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/controllergrpc/controllergrpc.grpc.pb.h"
#include "launcher/feed/controller/tracker.h"
#include "launcher/feed/server.h"
#include "launcher/internal/ctx/context.h"
#include "launcher/internal/ctx/tasks.h"
#include "launcher/internal/logging/logger.h"
#include "launcher/internal/overlay/observer.h"

namespace kestru::overlay {

// Yields the client's current controller stub, or null when there is none.
using StubAccessor =
    std::function<std::shared_ptr<::controllergrpc::ControllergRPCService::StubInterface>()>;

class Service final : public SessionObserver {
 public:
  // Publishes the idle snapshot once, so the first "seq" a consumer sees is 2.
  Service(const ctx::Context& lifetime, logging::Logger log, std::string server_name,
          StubAccessor rpc, feed::ServerOptions feed_options = {});
  // Ends the statistics task and waits for it.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Serves the feed on the first free port of `ports` until the lifetime
  // ends; a failure to listen is logged and leaves the tracker running
  // without readers. Either way the statistics task is stopped on return.
  void Serve(const std::vector<int>& ports);

  void SessionStarted(const std::string& game_session_id, const std::string& game_name) override;
  void SessionStopped(const std::string& game_session_id) override;
  void Notification(const ::controllergrpc::StreamNotificationResponse& message) override;

  feed::Server& feed() { return srv_; }
  // The session whose statistics task runs, empty when none.
  std::string RunningSession() const;

  // Options of each statistics task (tests shorten the pauses).
  void SetRunOptions(feed::controller::RunOptions options);

 private:
  // Fetches the live stub before every call.
  class LiveClient final : public feed::controller::StatsClient {
   public:
    explicit LiveClient(StubAccessor rpc) : rpc_(std::move(rpc)) {}
    std::unique_ptr<grpc::ClientReaderInterface<::controllergrpc::WindowedStatsResponse>>
    StreamWindowedStats(grpc::ClientContext* context,
                        const ::controllergrpc::WindowedStatsRequest& request) override;
    grpc::Status GameSessionCounters(
        grpc::ClientContext* context, const ::controllergrpc::GameSessionCountersRequest& request,
        ::controllergrpc::GameSessionCountersResponse* response) override;

   private:
    StubAccessor rpc_;
  };

  void StartRun(const std::string& id);
  void StopRun(const std::string& id);

  logging::Logger log_;
  feed::Server srv_;
  feed::controller::Tracker tr_;
  LiveClient stats_;
  const ctx::Context ctx_;

  mutable std::mutex mu_;
  std::string runId_;
  std::unique_ptr<ctx::Scope> runScope_;
  feed::controller::RunOptions runOptions_;
  ctx::TaskGroup tasks_;
};

}  // namespace kestru::overlay
