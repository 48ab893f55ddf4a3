#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/ctx/tasks.h"
#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::ctx {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  const auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(bg.Deadline());
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  Scope parent(Context::Background());
  Scope child(parent.context());
  Scope grandchild(child.context());
  child.Cancel();
  EXPECT_FALSE(parent.context().Done());
  EXPECT_EQ(child.context().Err(), Cause::kCanceled);
  EXPECT_EQ(grandchild.context().Err(), Cause::kCanceled);

  Scope late_child(child.context());  // created under an ended parent
  EXPECT_TRUE(late_child.context().Done());
}

TEST(ContextTest, DeadlineEndsScopeAndChildren) {
  Scope root(Context::Background());
  Scope timed(root.context(), 20ms);
  Scope child(timed.context());
  ASSERT_TRUE(timed.context().Deadline());
  EXPECT_EQ(child.context().Deadline(), timed.context().Deadline());
  child.context().Wait();
  EXPECT_EQ(timed.context().Err(), Cause::kDeadlineExceeded);
  EXPECT_EQ(child.context().Err(), Cause::kDeadlineExceeded);
  EXPECT_FALSE(root.context().Done());
}

TEST(ContextTest, LaterAddedEarlierDeadlineFiresFirst) {
  Scope distant(Context::Background(), 60s);
  Scope soon(Context::Background(), 20ms);
  // Ends long before the distant deadline that the timer was sleeping for.
  EXPECT_TRUE(soon.context().WaitFor(10s));
  EXPECT_EQ(soon.context().Err(), Cause::kDeadlineExceeded);
  EXPECT_FALSE(distant.context().Done());
}

TEST(ContextTest, ChildDeadlineNeverExtendsParents) {
  Scope parent(Context::Background(), 50ms);
  Scope child(parent.context(), 10s);
  EXPECT_EQ(child.context().Deadline(), parent.context().Deadline());
  Scope expired(parent.context(), -1s);
  EXPECT_EQ(expired.context().Err(), Cause::kDeadlineExceeded);
}

TEST(ContextTest, OnDoneRunsOnceAndUnregisters) {
  std::atomic<int> calls = 0;
  Scope scope(Context::Background());
  auto kept = scope.context().OnDone([&] { ++calls; });
  {
    auto dropped = scope.context().OnDone([&] { calls += 100; });
  }
  scope.Cancel();
  scope.Cancel();
  EXPECT_EQ(calls, 1);
  auto immediate = scope.context().OnDone([&] { ++calls; });  // already ended
  EXPECT_EQ(calls, 2);
}

TEST(ContextTest, CallbackNeverRunsAfterItsRegistrationIsGone) {
  // While the scope is ending and still running an earlier callback, a later
  // registration is dropped and what its callback touches is freed; the
  // callback must not run afterwards (AddressSanitizer would catch it).
  Scope scope(Context::Background());
  std::atomic<bool> ending = false;
  auto first = scope.context().OnDone([&] {
    ending = true;
    std::this_thread::sleep_for(50ms);
  });
  auto touched = std::make_unique<std::atomic<int>>(0);
  auto later = std::make_unique<Context::Registration>(
      scope.context().OnDone([p = touched.get()] { ++*p; }));
  std::thread canceller([&] { scope.Cancel(); });
  while (!ending) std::this_thread::yield();
  later.reset();
  touched.reset();
  canceller.join();
}

TEST(ContextTest, DestroyingScopeCancelsAndDetachesFromParent) {
  Scope parent(Context::Background());
  Context survivor = Context::Background();
  {
    Scope child(parent.context());
    survivor = child.context();
  }
  EXPECT_EQ(survivor.Err(), Cause::kCanceled);
  parent.Cancel();  // must not touch the destroyed child's registration
}

TEST(TaskGroupTest, JoinsEveryTaskAndReapsFinishedOnes) {
  std::atomic<int> done = 0;
  {
    TaskGroup group;
    for (int i = 0; i < 50; ++i) group.Go([&] { ++done; });
    group.Wait();
    EXPECT_EQ(done, 50);
    EXPECT_EQ(group.Running(), 0u);
    Scope scope(Context::Background());
    group.Go([&, c = scope.context()] {
      c.Wait();
      ++done;
    });
    scope.Cancel();
  }
  EXPECT_EQ(done, 51);
}

// Counts the process's threads; the test runner has no others of its own.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Blocks the tasks that wait on it until Open.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

void WaitUntilIdle(const TaskGroup& group) {
  while (group.Running() != 0) std::this_thread::sleep_for(1ms);
}

TEST(TaskGroupTest, ReusesAnIdleThreadForTheNextTask) {
  static thread_local int tasks_on_this_thread = 0;
  TaskGroup group;
  int seen = 0;
  group.Go([] { ++tasks_on_this_thread; });
  WaitUntilIdle(group);
  group.Go([&] { seen = ++tasks_on_this_thread; });
  group.Wait();
  EXPECT_EQ(seen, 2);
}

TEST(TaskGroupTest, ATaskNeverWaitsBehindABlockedOne) {
  TaskGroup group;
  Gate gate;
  std::atomic<int> done = 0;
  group.Go([&] { gate.Pass(); });
  for (int i = 0; i < 8; ++i) group.Go([&] { ++done; });
  // A finished task counts as running until its thread is back in the pool.
  EXPECT_TRUE(testsupport::Eventually([&] { return done == 8 && group.Running() == 1; }))
      << group.Running();
  gate.Open();
  group.Wait();
  EXPECT_EQ(group.Running(), 0u);
}

TEST(TaskGroupTest, KeepsFewIdleThreadsAfterABurstAndNoneAfterWait) {
  const auto before = ThreadCount();
  TaskGroup group;
  Gate gate;
  constexpr int kBurst = 12;
  std::atomic<int> started = 0;
  for (int i = 0; i < kBurst; ++i) {
    group.Go([&] {
      ++started;
      gate.Pass();
    });
  }
  while (started < kBurst) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ThreadCount(), before + kBurst);
  gate.Open();
  WaitUntilIdle(group);
  // Threads beyond the idle limit end as their task does; give them a moment.
  EXPECT_TRUE(
      testsupport::Eventually([&] { return ThreadCount() <= before + TaskGroup::kMaxIdle; }))
      << ThreadCount();
  group.Go([] {});  // joins the ended ones
  group.Wait();
  EXPECT_EQ(ThreadCount(), before);
}

TEST(TaskGroupTest, WaitCoversTasksStartedWhileWaiting) {
  std::atomic<int> done = 0;
  TaskGroup group;
  group.Go([&] {
    std::this_thread::sleep_for(20ms);
    group.Go([&] {
      std::this_thread::sleep_for(20ms);
      ++done;
    });
    ++done;
  });
  group.Wait();
  EXPECT_EQ(done, 2);
  // The group stays usable after a Wait.
  group.Go([&] { ++done; });
  group.Wait();
  EXPECT_EQ(done, 3);
}

TEST(TaskGroupTest, ATaskMayWaitForAndDestroyItsOwnGroup) {
  auto group = std::make_unique<TaskGroup>();
  Gate other_may_end, destroyed;
  std::atomic<bool> other_ended = false;
  group->Go([&] {
    other_may_end.Pass();
    other_ended = true;
  });
  group->Go([&] {
    other_may_end.Open();
    group.reset();  // waits for the other task, not for itself
    EXPECT_TRUE(other_ended);
    destroyed.Open();
  });
  destroyed.Pass();
  EXPECT_EQ(group, nullptr);
}

TEST(TimerTest, FiresUnlessStopped) {
  std::atomic<int> fired = 0;
  {
    Timer timer(Context::Background(), 1ms, [&] { ++fired; });
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(fired, 1);
  {
    Timer timer(Context::Background(), 10s, [&] { ++fired; });
  }
  Scope scope(Context::Background());
  Timer timer(scope.context(), 10s, [&] { ++fired; });
  scope.Cancel();
  timer.Stop();
  EXPECT_EQ(fired, 1);
}

TEST(SleepTest, ReturnsEarlyWhenCancelled) {
  Scope scope(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    scope.Cancel();
  });
  EXPECT_FALSE(Sleep(scope.context(), 10s));
  canceller.join();
  EXPECT_TRUE(Sleep(Context::Background(), 1ms));
}

}  // namespace
}  // namespace kestru::ctx
