#pragma once

// Background tasks that are always joined by their owner.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "launcher/internal/ctx/context.h"

namespace kestru::ctx {

namespace detail {
struct TaskGroupState;
}

// Runs each task on a thread of its own and joins every one of them before it
// is destroyed. A thread whose task has finished waits a little for the next
// one instead of ending, so that short tasks started in quick succession (one
// per bridge call, say) do not each pay for a new thread; a task never waits
// behind another. Idle threads end after a while, and Wait ends them all.
class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Throws std::system_error, leaving the group as it was, when no thread
  // is idle and a new one cannot be started.
  void Go(std::function<void()> fn);
  // Waits for every task started so far, also those started meanwhile, and
  // joins every thread. A task may wait for its own group: it is not counted.
  void Wait();
  // Tasks started and not yet finished.
  std::size_t Running() const;

  // How long an idle thread waits for a next task, and how many may wait.
  static constexpr std::chrono::milliseconds kIdleLinger{2000};
  static constexpr std::size_t kMaxIdle = 4;

 private:
  std::shared_ptr<detail::TaskGroupState> state_;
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
