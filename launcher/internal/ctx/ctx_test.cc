#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/ctx/tasks.h"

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
