#pragma once

// Background tasks that are always joined by their owner.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "launcher/internal/ctx/context.h"

namespace kestru::ctx {

// Starts tasks on threads of their own and joins every one of them before it
// is destroyed. Finished threads are reaped as new ones start, so a
// long-lived group does not accumulate them.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::function<void()> fn);
  // Joins every task started so far.
  void Wait();
  std::size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void ReapLocked(std::list<Task>& done);

  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

// Runs `fn` after `delay` on a task of its own unless `ctx` ends first. The
// returned timer cancels and joins on destruction.
class Timer {
 public:
  Timer() = default;
  Timer(const Context& ctx, Clock::duration delay, std::function<void()> fn);
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&&) noexcept = default;
  ~Timer();

  void Stop();

 private:
  std::unique_ptr<Scope> scope_;
  std::jthread thread_;
};

// Sleeps for `d` unless `ctx` ends first; true when the full time passed.
inline bool Sleep(const Context& ctx, Clock::duration d) { return !ctx.WaitFor(d); }

}  // namespace kestru::ctx
