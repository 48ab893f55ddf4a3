#include "tools/lqnc/controller.h"

#include <cstdio>
#include <cstdlib>

#include "launcher/controllergrpc/controllergrpc.pb.h"

namespace kestru::lqnc {
namespace {

namespace cg = controllergrpc;
namespace pb = google::protobuf;

std::string CodeName(std::int32_t code) {
  const pb::EnumValueDescriptor* value = cg::ResponseCode_descriptor()->FindValueByNumber(code);
  return value ? value->name() : std::to_string(code);
}

// Field 1 of every answer is the result record.
void SetResult(pb::Message& response, std::int32_t code, const std::string& message) {
  const pb::FieldDescriptor* field = response.GetDescriptor()->FindFieldByNumber(1);
  auto* result = static_cast<cg::ControllerResponse*>(
      response.GetReflection()->MutableMessage(&response, field));
  result->set_code(static_cast<cg::ResponseCode>(code));
  result->set_message(message);
}

std::int32_t ResultCode(const pb::Message& response) {
  const pb::FieldDescriptor* field = response.GetDescriptor()->FindFieldByNumber(1);
  if (!response.GetReflection()->HasField(response, field)) return 0;
  return static_cast<const cg::ControllerResponse&>(
             response.GetReflection()->GetMessage(response, field))
      .code();
}

const Reply& DefaultReply() {
  static const Reply reply;
  return reply;
}

}  // namespace

Controller::Controller(Scenario scenario, Console& console, int log_level)
    : scenario_(std::move(scenario)),
      console_(console),
      log_level_(log_level),
      model_(scenario_.stats) {}

Controller::~Controller() {
  lifetime_.Stop();
  std::vector<Job> jobs;
  {
    std::lock_guard lock(mu_);
    jobs.swap(jobs_);
  }
  jobs.clear();  // joins
}

const Reply& Controller::NextReply(const std::string& method) {
  std::size_t call;
  {
    std::lock_guard lock(mu_);
    call = calls_[method]++;
  }
  const MethodPlan* plan = scenario_.Plan(method);
  return plan ? plan->ForCall(call) : DefaultReply();
}

void Controller::Trace(const std::string& method, const pb::Message& request) {
  if (log_level_ >= 3) {
    console_.Line(Stream::kStdout, "rpc " + method + " request {" + RedactedText(request) + "}");
  } else {
    console_.Line(Stream::kStdout, "rpc " + method);
  }
}

std::optional<grpc::Status> Controller::Prelude(const std::string& method, const Reply& reply,
                                                grpc::ServerContext& context,
                                                const pb::Message& request) {
  Trace(method, request);
  for (const Print& print : reply.output) console_.Run(print);
  if (!lifetime_.Sleep(reply.delay, &context)) {
    return grpc::Status(grpc::StatusCode::CANCELLED, "call ended while waiting");
  }
  if (reply.exit_code) Exit(*reply.exit_code);
  if (reply.status) {
    console_.Line(Stream::kStdout, "rpc " + method + " fails with gRPC status " +
                                       std::to_string(static_cast<int>(reply.status->code)));
    return grpc::Status(reply.status->code, reply.status->message);
  }
  return std::nullopt;
}

grpc::Status Controller::Unary(const pb::MethodDescriptor& method, grpc::ServerContext& context,
                               const pb::Message& request, pb::Message& response) {
  const std::string& name = method.name();
  const Reply& reply = NextReply(name);
  if (auto failed = Prelude(name, reply, context, request)) return *failed;

  SetResult(response, reply.code, reply.message);
  BuiltIn(name, request, response);
  if (auto applied = ApplyFields(reply.fields, state_.Vars(), response); !applied) {
    console_.Line(Stream::kStderr, "lqnc: " + name + " response: " + applied.error());
    return grpc::Status(grpc::StatusCode::INTERNAL, applied.error());
  }
  Effects(name, request, response);
  console_.Line(Stream::kStdout, "rpc " + name + " -> " + CodeName(ResultCode(response)));
  if (!reply.notify.empty()) PublishLater(reply.notify, reply.code);
  if (name == "ExitApp" && !reply.keep_running) lifetime_.RequestExit(0);
  return grpc::Status::OK;
}

grpc::Status Controller::Stream(const pb::MethodDescriptor& method, grpc::ServerContext& context,
                                const pb::Message& request, const Writer& write) {
  const std::string& name = method.name();
  const Reply& reply = NextReply(name);
  if (auto failed = Prelude(name, reply, context, request)) return *failed;

  const bool notifications = name == "StreamNotification";
  const bool statistics = name == "StreamWindowedStats";
  std::shared_ptr<Notifier::Subscription> subscription;
  if (notifications) subscription = notifier_.Subscribe();
  struct Unsubscribe {
    Notifier& notifier;
    std::shared_ptr<Notifier::Subscription>& subscription;
    ~Unsubscribe() {
      if (subscription) notifier.Unsubscribe(subscription);
    }
  } unsubscribe{notifier_, subscription};

  std::size_t sent = 0;
  bool client_gone = false;
  auto send = [&](const pb::Message& message) {
    if (!write(message)) {
      client_gone = true;
      return false;
    }
    ++sent;
    return true;
  };
  // Waits `duration`, meanwhile passing on published notifications.
  auto wait = [&](Millis duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (true) {
      if (subscription) {
        while (auto message = subscription->Pop()) {
          if (!send(*message)) return false;
        }
      }
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return true;
      const auto slice = std::min<std::chrono::steady_clock::duration>(left, Millis(50));
      if (!lifetime_.Sleep(std::chrono::duration_cast<Millis>(slice) + Millis(1), &context)) {
        return false;
      }
    }
  };
  auto ended = [&](std::string_view how) {
    console_.Line(Stream::kStdout, "rpc " + name + " " + std::string(how) + " after " +
                                       std::to_string(sent) + " messages");
  };
  auto interrupted = [&] {
    ended(client_gone || context.IsCancelled() ? "cancelled by the client" : "ended by exit");
    if (client_gone || context.IsCancelled()) {
      return grpc::Status(grpc::StatusCode::CANCELLED, "stream cancelled");
    }
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "controller is exiting");
  };

  std::unique_ptr<pb::Message> message(
      pb::MessageFactory::generated_factory()->GetPrototype(method.output_type())->New());
  for (const StreamItem& item : reply.messages) {
    for (int i = 0; i < item.repeat; ++i) {
      if (!wait(item.after)) return interrupted();
      if (item.exit_code) Exit(*item.exit_code);
      message->Clear();
      if (!Render(item, reply.code, *message)) continue;
      if (notifications)
        NotificationEffects(static_cast<const cg::StreamNotificationResponse&>(*message));
      if (!send(*message)) return interrupted();
    }
  }

  if (statistics && reply.generate) {
    const auto& stats_request = static_cast<const cg::WindowedStatsRequest&>(request);
    const Millis interval =
        reply.interval.value_or(std::chrono::duration_cast<Millis>(model_.params().interval));
    for (int n = 0; reply.count == 0 || n < reply.count; ++n) {
      if (n > 0 && !wait(interval)) return interrupted();
      cg::WindowedStatsResponse window =
          Window(stats_request.gamesessionid(), stats_request.windowsizeminutes());
      SetResult(window, reply.code, reply.message);
      if (auto applied = ApplyFields(reply.fields, state_.Vars(), window); !applied) {
        console_.Line(Stream::kStderr, "lqnc: " + name + " response: " + applied.error());
      }
      if (!send(window)) return interrupted();
    }
  }

  StreamEnd end = reply.end;
  if (end == StreamEnd::kDefault) {
    end = notifications || statistics ? StreamEnd::kHold : StreamEnd::kClose;
  }
  switch (end) {
    case StreamEnd::kHold:
      while (wait(Millis(1000))) {
      }
      return interrupted();
    case StreamEnd::kFail:
      ended("fails with gRPC status " + std::to_string(static_cast<int>(reply.end_status.code)));
      return grpc::Status(reply.end_status.code, reply.end_status.message);
    case StreamEnd::kClose:
    case StreamEnd::kDefault:
      break;
  }
  ended("closed");
  return grpc::Status::OK;
}

bool Controller::Render(const StreamItem& item, std::int32_t default_code, pb::Message& out) {
  SetResult(out, item.code.value_or(default_code), item.message);
  if (auto applied = ApplyFields(item.fields, state_.Vars(), out); !applied) {
    console_.Line(Stream::kStderr, "lqnc: " + out.GetDescriptor()->name() + ": " + applied.error());
    return false;
  }
  return true;
}

void Controller::NotificationEffects(const cg::StreamNotificationResponse& message) {
  if (message.response().code() != cg::SUCCESS) return;
  if (message.type() == cg::AUTO_DETECTION_STARTED &&
      !message.autodetectiondata().gamesessionid().empty()) {
    const auto& d = message.autodetectiondata();
    state_.StartSession({.id = d.gamesessionid(),
                         .app_meta_id = d.appmetaid(),
                         .config_id = d.configid(),
                         .game_name = d.name(),
                         .start = Clock::now(),
                         .stop = std::nullopt});
  } else if (message.type() == cg::GAME_SESSION_STOPPED) {
    state_.StopSession();
  }
}

void Controller::Spawn(std::function<void()> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<Job> finished;
  std::lock_guard lock(mu_);
  // Finished tasks are joined here so a long session does not pile them up.
  std::erase_if(jobs_, [&](Job& job) {
    if (!job.done->load()) return false;
    finished.push_back(std::move(job));
    return true;
  });
  jobs_.push_back({done, std::jthread([done, work = std::move(work)] {
                     work();
                     done->store(true);
                   })});
}

void Controller::PublishLater(std::vector<StreamItem> items, std::int32_t default_code) {
  Spawn([this, items = std::move(items), default_code] {
    for (const StreamItem& item : items) {
      for (int i = 0; i < item.repeat; ++i) {
        if (!lifetime_.Sleep(item.after)) return;
        if (item.exit_code) Exit(*item.exit_code);
        cg::StreamNotificationResponse message;
        if (!Render(item, default_code, message)) continue;
        NotificationEffects(message);
        notifier_.Publish(message);
      }
    }
  });
}

void Controller::StartTimeline() {
  Spawn([this] {
    for (const Step& step : scenario_.timeline) {
      if (!lifetime_.Sleep(step.after)) return;
      if (step.print) console_.Run(*step.print);
      if (step.exit_code) Exit(*step.exit_code);
      if (step.notify) {
        for (int i = 0; i < step.notify->repeat; ++i) {
          cg::StreamNotificationResponse message;
          if (!Render(*step.notify, cg::SUCCESS, message)) break;
          NotificationEffects(message);
          notifier_.Publish(message);
        }
      }
    }
  });
}

cg::WindowedStatsResponse Controller::Window(const std::string& game_session_id,
                                             int minutes) const {
  const std::optional<GameSession> session = state_.SessionOrLatest(game_session_id);
  const Clock::time_point start = session ? session->start : started_;
  Clock::time_point now = Clock::now();
  if (session && session->stop) now = std::min(now, *session->stop);
  return model_.Window(start, now, minutes);
}

void Controller::Exit(int code) {
  // Nothing goes to stderr here: scenarios count their stderr lines exactly.
  console_.Line(Stream::kStdout, "lqnc exits with code " + std::to_string(code));
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace kestru::lqnc
