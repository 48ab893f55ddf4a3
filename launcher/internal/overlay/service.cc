#include "launcher/internal/overlay/service.h"

#include <utility>

#include "launcher/internal/text/text.h"

namespace kestru::overlay {
namespace {

namespace cg = ::controllergrpc;

using feed::controller::NotConnected;

// The stream of a call that could not be made.
class FailedReader final : public grpc::ClientReaderInterface<cg::WindowedStatsResponse> {
 public:
  explicit FailedReader(grpc::Status status) : status_(std::move(status)) {}
  bool Read(cg::WindowedStatsResponse*) override { return false; }
  bool NextMessageSize(std::uint32_t* size) override {
    *size = 0;
    return false;
  }
  void WaitForInitialMetadata() override {}
  grpc::Status Finish() override { return status_; }

 private:
  grpc::Status status_;
};

// Keeps the stub a call was made on alive until its stream is finished, even
// if the client reconnects meanwhile.
class StubBoundReader final : public grpc::ClientReaderInterface<cg::WindowedStatsResponse> {
 public:
  StubBoundReader(std::shared_ptr<cg::ControllergRPCService::StubInterface> stub,
                  std::unique_ptr<grpc::ClientReaderInterface<cg::WindowedStatsResponse>> reader)
      : stub_(std::move(stub)), reader_(std::move(reader)) {}
  bool Read(cg::WindowedStatsResponse* out) override { return reader_->Read(out); }
  bool NextMessageSize(std::uint32_t* size) override { return reader_->NextMessageSize(size); }
  void WaitForInitialMetadata() override { reader_->WaitForInitialMetadata(); }
  grpc::Status Finish() override { return reader_->Finish(); }

 private:
  std::shared_ptr<cg::ControllergRPCService::StubInterface> stub_;
  std::unique_ptr<grpc::ClientReaderInterface<cg::WindowedStatsResponse>> reader_;
};

}  // namespace

std::unique_ptr<grpc::ClientReaderInterface<cg::WindowedStatsResponse>>
Service::LiveClient::StreamWindowedStats(grpc::ClientContext* context,
                                         const cg::WindowedStatsRequest& request) {
  auto stub = rpc_ ? rpc_() : nullptr;
  if (!stub) return std::make_unique<FailedReader>(NotConnected());
  auto reader = stub->StreamWindowedStats(context, request);
  return std::make_unique<StubBoundReader>(std::move(stub), std::move(reader));
}

grpc::Status Service::LiveClient::GameSessionCounters(grpc::ClientContext* context,
                                                      const cg::GameSessionCountersRequest& request,
                                                      cg::GameSessionCountersResponse* response) {
  auto stub = rpc_ ? rpc_() : nullptr;
  if (!stub) return NotConnected();
  return stub->GameSessionCounters(context, request, response);
}

Service::Service(const ctx::Context& lifetime, logging::Logger log, std::string server_name,
                 StubAccessor rpc, feed::ServerOptions feed_options)
    : log_(std::move(log)),
      srv_(std::move(server_name), std::move(feed_options)),
      tr_(srv_),
      stats_(std::move(rpc)),
      ctx_(lifetime) {
  srv_.Publish(feed::Snapshot{});
}

Service::~Service() {
  {
    std::lock_guard lock(mu_);
    runScope_.reset();
    runId_.clear();
  }
  tasks_.Wait();
}

void Service::SetRunOptions(feed::controller::RunOptions options) {
  std::lock_guard lock(mu_);
  runOptions_ = std::move(options);
}

std::string Service::RunningSession() const {
  std::lock_guard lock(mu_);
  return runId_;
}

void Service::Serve(const std::vector<int>& ports) {
  auto served = srv_.ListenAndServe(ctx_, ports, [this](int port) {
    log_.Info("overlay feed listening", {{"addr", "127.0.0.1"}, {"port", port}});
  });
  if (!served) {
    log_.Warn("overlay feed not available",
              {{"ports", text::BracketList(ports)}, {"err", served.error()}});
  }
  StopRun("");
}

void Service::SessionStarted(const std::string& game_session_id, const std::string& game_name) {
  tr_.SessionStarted(game_session_id, game_name);
  StartRun(game_session_id);
}

void Service::SessionStopped(const std::string& game_session_id) {
  tr_.SessionStopped(game_session_id);
  StopRun(game_session_id);
}

void Service::Notification(const cg::StreamNotificationResponse& message) {
  tr_.Notification(message);
  if (message.type() == cg::AUTO_DETECTION_STARTED) {
    StartRun(message.autodetectiondata().gamesessionid());
  } else if (message.type() == cg::GAME_SESSION_STOPPED) {
    StopRun(message.gamesessionstopdata().gamesessionid());
  }
}

void Service::StartRun(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  if (id == runId_) return;
  // Cancelling does not wait: a window the old task still delivers is
  // dropped by the tracker because its session no longer matches.
  runScope_.reset();
  runId_.clear();
  if (ctx_.Done()) return;
  runScope_ = std::make_unique<ctx::Scope>(ctx_);
  runId_ = id;
  log_.Info("overlay stats stream starting", {{"gsid", id}});
  feed::controller::RunOptions options = runOptions_;
  options.onError = [log = log_](std::string_view op, const std::string& err) {
    log.Warn("overlay stats", {{"op", op}, {"err", err}});
  };
  tasks_.Go([this, scope = runScope_->context(), id, options = std::move(options)] {
    tr_.Run(scope, stats_, id, options);
  });
}

void Service::StopRun(const std::string& id) {
  std::lock_guard lock(mu_);
  if (!runScope_) return;
  if (!id.empty() && id != runId_) return;
  runScope_.reset();
  log_.Info("overlay stats stream stopped", {{"gsid", runId_}});
  runId_.clear();
}

}  // namespace kestru::overlay
