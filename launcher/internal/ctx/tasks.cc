#include "launcher/internal/ctx/tasks.h"

#include <atomic>

namespace kestru::ctx {

void TaskGroup::ReapLocked(std::list<Task>& done) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished->load(std::memory_order_acquire)) {
      done.splice(done.end(), tasks_, it++);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Go(std::function<void()> fn) {
  std::list<Task> done;
  {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    ReapLocked(done);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), finished] {
                            fn();
                            finished->store(true, std::memory_order_release);
                          }),
                          finished});
  }
  for (auto& task : done) task.thread.join();
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (auto& task : all) {
      if (task.thread.get_id() == std::this_thread::get_id()) {
        task.thread.detach();  // a task waiting for its own group
      } else {
        task.thread.join();
      }
    }
  }
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& task : tasks_) n += task.finished->load() ? 0 : 1;
  return n;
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
