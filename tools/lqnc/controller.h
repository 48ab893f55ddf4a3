#pragma once

// The development controller's behaviour: answers every call of the
// protocol from the scenario on top of built-in answers that keep a
// believable session (identity, settings, game sessions, statistics), and
// runs the scenario's timeline.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/lqnc/console.h"
#include "tools/lqnc/lifetime.h"
#include "tools/lqnc/notifier.h"
#include "tools/lqnc/scenario.h"
#include "tools/lqnc/state.h"
#include "tools/lqnc/stats.h"

namespace kestru::lqnc {

class Controller {
 public:
  using Writer = std::function<bool(const google::protobuf::Message&)>;

  Controller(Scenario scenario, Console& console, int log_level);
  ~Controller();  // joins the timeline and pending notification jobs

  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  grpc::Status Unary(const google::protobuf::MethodDescriptor& method, grpc::ServerContext& context,
                     const google::protobuf::Message& request, google::protobuf::Message& response);
  grpc::Status Stream(const google::protobuf::MethodDescriptor& method,
                      grpc::ServerContext& context, const google::protobuf::Message& request,
                      const Writer& write);

  // Runs the scenario's timeline on a task of its own.
  void StartTimeline();

  Lifetime& lifetime() { return lifetime_; }
  const Scenario& scenario() const { return scenario_; }

 private:
  const Reply& NextReply(const std::string& method);
  // Prints, waits and fails as the reply says; a value means the call ends
  // with that status before any answer.
  std::optional<grpc::Status> Prelude(const std::string& method, const Reply& reply,
                                      grpc::ServerContext& context,
                                      const google::protobuf::Message& request);
  void BuiltIn(const std::string& method, const google::protobuf::Message& request,
               google::protobuf::Message& response);
  void Effects(const std::string& method, const google::protobuf::Message& request,
               const google::protobuf::Message& response);
  // Fills `out` from a scripted item; false (after a stderr line) when the
  // fields do not fit.
  bool Render(const StreamItem& item, std::int32_t default_code, google::protobuf::Message& out);
  void NotificationEffects(const controllergrpc::StreamNotificationResponse& message);
  void PublishLater(std::vector<StreamItem> items, std::int32_t default_code);
  controllergrpc::WindowedStatsResponse Window(const std::string& game_session_id,
                                               int minutes) const;
  [[noreturn]] void Exit(int code);
  void Trace(const std::string& method, const google::protobuf::Message& request);

  const Scenario scenario_;
  Console& console_;
  const int log_level_;
  const StatsModel model_;
  const Clock::time_point started_ = Clock::now();
  State state_;
  Notifier notifier_;
  Lifetime lifetime_;

  std::mutex mu_;
  std::map<std::string, std::size_t, std::less<>> calls_;
  struct Job {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  // Starts `work` on a task of its own, joined by the destructor.
  void Spawn(std::function<void()> work);
  std::vector<Job> jobs_;
};

}  // namespace kestru::lqnc
