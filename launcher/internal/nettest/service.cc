#include "launcher/internal/nettest/service.h"

#include <system_error>
#include <utility>

namespace kestru::nettest {

Task::Task(Service& s, const ctx::Context& parent, std::string id, std::string kind)
    : s_(s),
      scope_(parent),
      id_(std::move(id)),
      kind_(std::move(kind)),
      started_(std::chrono::steady_clock::now()) {}

void Task::progress(json::Value fields) const {
  if (id_.empty()) return;
  if (!fields.is_object()) fields = json::Value::Map();
  fields.Set("type", "netprogress").Set("requestId", id_).Set("test", kind_);
  s_.emit(std::move(fields));
}

Service::Service(ServiceDeps deps) : deps_(std::move(deps)) {}

void Service::emit(json::Value event) const {
  if (deps_.emit) deps_.emit(std::move(event));
}

std::expected<std::shared_ptr<Task>, Result> Service::begin(std::string_view kind,
                                                            const std::string& requestId,
                                                            bool exclusive) {
  // Asked before the lock: the session test calls into another unit.
  if (exclusive && deps_.inSession && deps_.inSession()) {
    return std::unexpected(Result{kInSession, "a game session is running"});
  }
  std::lock_guard lock(mu_);
  if (kinds_.contains(kind)) {
    return std::unexpected(Result{kBusy, std::string(kind) + " is already running"});
  }
  if (!requestId.empty() && tasks_.contains(requestId)) {
    return std::unexpected(Result{kInvalid, "requestId is already in use"});
  }
  auto task = std::make_shared<Task>(*this, deps_.ctx, requestId, std::string(kind));
  kinds_.emplace(kind);
  if (!requestId.empty()) tasks_.emplace(requestId, task);
  deps_.log.Info("net test started", {{"test", kind}, {"requestId", requestId}});
  return task;
}

void Service::end(Task& task, Result& result) {
  task.scope_.Cancel();
  bool cancelled;
  {
    std::lock_guard lock(mu_);
    kinds_.erase(task.kind_);
    if (!task.id_.empty()) {
      // Only this task's own entry: an id is unique while its task runs.
      if (auto it = tasks_.find(task.id_); it != tasks_.end() && it->second.get() == &task) {
        tasks_.erase(it);
      }
    }
    cancelled = task.cancelled_;
  }
  if (cancelled) result = Result{kCancelled, "cancelled"};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - task.started_)
                      .count();
  deps_.log.Info("net test finished", {{"test", task.kind_},
                                       {"requestId", task.id_},
                                       {"code", result.code},
                                       {"ms", static_cast<std::int64_t>(ms)}});
}

void Service::Cancel(const std::string& requestId) {
  if (requestId.empty()) return;
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(requestId);
    if (it == tasks_.end()) return;
    task = it->second;
    task->cancelled_ = true;
  }
  task->scope_.Cancel();
}

RunningTask::RunningTask(std::shared_ptr<Task> task)
    : task_(std::move(task)), stopReporter_(ctx::Context::Background()) {}

RunningTask::~RunningTask() {
  if (ended_) return;
  task_->scope_.Cancel();
  stopThreads();
  Result interrupted{kUnavailable, "the run was interrupted"};
  task_->service().end(*task_, interrupted);
}

void RunningTask::keepFirstError(std::exception_ptr error) {
  {
    std::lock_guard lock(errorMu_);
    if (!firstError_) firstError_ = std::move(error);
  }
  task_->scope_.Cancel();
}

void RunningTask::rethrowFirstError() {
  std::exception_ptr error;
  {
    std::lock_guard lock(errorMu_);
    error = std::exchange(firstError_, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

std::expected<void, std::string> RunningTask::start(ctx::TaskGroup& group,
                                                    std::function<void()> fn) {
  try {
    group.Go([this, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        keepFirstError(std::current_exception());
      }
    });
  } catch (const std::system_error& e) {
    task_->scope_.Cancel();
    return std::unexpected(std::string("cannot start a thread: ") + e.what());
  }
  return {};
}

std::expected<void, std::string> RunningTask::go(std::function<void()> fn) {
  return start(workers_, std::move(fn));
}

std::expected<void, std::string> RunningTask::reportEverySecond(std::function<void()> fn) {
  return start(reporter_, [this, fn = std::move(fn)] { everySecond(stopReporter_.context(), fn); });
}

void RunningTask::wait() {
  workers_.Wait();
  rethrowFirstError();
}

void RunningTask::stopReporting() {
  // The reporter's stop first: joining it before would wait forever.
  stopReporter_.Cancel();
  reporter_.Wait();
}

void RunningTask::stopThreads() {
  stopReporting();
  workers_.Wait();
}

void RunningTask::end(Result& result) {
  stopThreads();
  ended_ = true;
  task_->service().end(*task_, result);
  rethrowFirstError();
}

}  // namespace kestru::nettest
