#include "launcher/internal/ctx/tasks.h"

#include <condition_variable>
#include <deque>

namespace kestru::ctx {

namespace detail {

// Shared by the group and its threads, so that a thread that outlives the
// group (a task that destroyed its own group) never touches freed memory.
struct TaskGroupState {
  struct Worker {
    std::thread thread;
    bool detached = false;  // handle given up by a Wait from inside its own task
  };
  using WorkerList = std::list<Worker>;

  std::mutex mu;
  std::condition_variable work;     // a task is queued, or the idle ones must end
  std::condition_variable settled;  // a task finished
  std::deque<std::function<void()>> queue;
  WorkerList workers;  // threads to join
  WorkerList retired;  // ended on their own; joined by the next Go or Wait
  WorkerList orphans;  // detached; each removes itself when it ends
  std::size_t idle = 0;
  std::size_t busy = 0;
  bool stopping = false;
};

}  // namespace detail

namespace {

using detail::TaskGroupState;

// The group whose task the current thread runs, and its entry there.
thread_local TaskGroupState* tlGroup = nullptr;
thread_local TaskGroupState::WorkerList::iterator tlWorker;

void Serve(std::shared_ptr<TaskGroupState> s, TaskGroupState::WorkerList::iterator self) {
  tlGroup = s.get();
  tlWorker = self;
  std::unique_lock lock(s->mu);
  for (;;) {
    if (!s->queue.empty()) {
      auto fn = std::move(s->queue.front());
      s->queue.pop_front();
      ++s->busy;
      lock.unlock();
      fn();
      fn = nullptr;  // the task's captures go before it counts as finished
      lock.lock();
      --s->busy;
      s->settled.notify_all();
      if (self->detached) {
        s->orphans.erase(self);
        return;
      }
      continue;
    }
    if (s->stopping) return;  // Wait joins this thread
    if (s->idle >= TaskGroup::kMaxIdle) break;
    ++s->idle;
    const bool woken = s->work.wait_for(lock, TaskGroup::kIdleLinger,
                                        [&] { return !s->queue.empty() || s->stopping; });
    --s->idle;
    if (!woken) break;
  }
  s->retired.splice(s->retired.end(), s->workers, self);
}

}  // namespace

TaskGroup::TaskGroup() : state_(std::make_shared<TaskGroupState>()) {}

void TaskGroup::Go(std::function<void()> fn) {
  TaskGroupState::WorkerList ended;
  bool wakeIdle = false;
  {
    std::lock_guard lock(state_->mu);
    ended.splice(ended.end(), state_->retired);
    state_->queue.push_back(std::move(fn));
    wakeIdle = state_->idle >= state_->queue.size();
    if (!wakeIdle) {
      const auto worker = state_->workers.emplace(state_->workers.end());
      try {
        worker->thread = std::thread(Serve, state_, worker);
      } catch (...) {
        state_->workers.erase(worker);
        state_->queue.pop_back();
        state_->retired.splice(state_->retired.end(), ended);
        throw;
      }
    }
  }
  // Outside the lock, so the woken thread does not block on it at once.
  if (wakeIdle) state_->work.notify_one();
  for (auto& worker : ended) worker.thread.join();
}

void TaskGroup::Wait() {
  const bool inOwnTask = tlGroup == state_.get();
  const std::size_t own = inOwnTask ? 1 : 0;
  auto settled = [&] { return state_->queue.empty() && state_->busy == own; };
  for (;;) {
    TaskGroupState::WorkerList all;
    {
      std::unique_lock lock(state_->mu);
      state_->settled.wait(lock, settled);
      if (state_->workers.empty() && state_->retired.empty()) {
        state_->stopping = false;
        return;
      }
      state_->stopping = true;
      state_->work.notify_all();
      if (inOwnTask && !tlWorker->detached) {
        tlWorker->detached = true;
        tlWorker->thread.detach();
        state_->orphans.splice(state_->orphans.end(), state_->workers, tlWorker);
      }
      all.splice(all.end(), state_->workers);
      all.splice(all.end(), state_->retired);
    }
    // Tasks started meanwhile run to their end before their thread stops.
    for (auto& worker : all) worker.thread.join();
  }
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->busy + state_->queue.size();
}

Timer::Timer(const Context& ctx, Clock::duration delay, std::function<void()> fn)
    : scope_(std::make_unique<Scope>(ctx)) {
  thread_ = std::jthread([c = scope_->context(), delay, fn = std::move(fn)] {
    if (Sleep(c, delay)) fn();
  });
}

Timer::~Timer() { Stop(); }

void Timer::Stop() {
  if (scope_) scope_->Cancel();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

}  // namespace kestru::ctx
