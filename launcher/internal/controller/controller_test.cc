#include "launcher/internal/controller/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::controller {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Output the test writes, read by the supervisor's pumps.
class FakeStream final : public OutputStream {
 public:
  void Write(std::string data) {
    {
      std::lock_guard lock(mu_);
      chunks_.push_back(std::move(data));
    }
    cv_.notify_all();
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::expected<std::size_t, std::string> Read(std::span<char> buffer) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_ || closed_ || !chunks_.empty(); });
    if (released_) return std::unexpected("released");
    if (chunks_.empty()) return 0;
    auto& front = chunks_.front();
    const std::size_t n = std::min(buffer.size(), front.size());
    std::copy_n(front.data(), n, buffer.data());
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool closed_ = false;
  bool released_ = false;
};

class FakeChild final : public ChildProcess {
 public:
  explicit FakeChild(Pid pid) : pid_(pid) {}
  Pid Id() const override { return pid_; }
  OutputStream& Stdout() override { return out; }
  OutputStream& Stderr() override { return err; }
  Exit Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ || released_; });
    if (ended_) return Exit{.error = error_};
    return Exit{.released = true};
  }
  void Release() override {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    out.Release();
    err.Release();
  }
  // The process ends: its pipes close and its exit can be collected.
  void End(std::string error = {}) {
    out.Close();
    err.Close();
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      error_ = std::move(error);
    }
    cv_.notify_all();
  }
  bool Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

  FakeStream out, err;

 private:
  const Pid pid_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  bool released_ = false;
  std::string error_;
};

// Children it starts stay owned here so that tests can drive them.
class FakePlatform final : public Platform {
 public:
  std::vector<Pid> ProcessesNamed(std::string_view image) override {
    std::lock_guard lock(mu);
    named_queries.emplace_back(image);
    const auto it = named.find(std::string(image));
    return it == named.end() ? std::vector<Pid>{} : it->second;
  }
  std::expected<std::unique_ptr<ChildProcess>, StartFailure> Start(
      const StartRequest& request) override {
    std::lock_guard lock(mu);
    starts.push_back(request);
    if (start_failure) return std::unexpected(*start_failure);
    auto child = std::make_shared<FakeChild>(next_pid++);
    children.push_back(child);
    // The supervisor owns a proxy; the fake keeps the real one alive.
    return std::make_unique<ChildProxy>(child);
  }
  std::vector<TcpListener> ListeningTcp(AddressFamily family,
                                        const std::set<Pid>& owners) override {
    std::lock_guard lock(mu);
    table_owners.push_back(owners);
    return family == AddressFamily::kIPv4 ? tcp4 : tcp6;
  }
  std::vector<PortHolder> ListeningTcpHolders(AddressFamily family) override {
    std::lock_guard lock(mu);
    return family == AddressFamily::kIPv4 ? holders4 : holders6;
  }
  bool IsOwnProcess(Pid pid) override {
    std::lock_guard lock(mu);
    return !foreign.contains(pid);
  }
  bool WaitPID(Pid pid, std::chrono::milliseconds) override {
    std::lock_guard lock(mu);
    waited.push_back(pid);
    return wait_pid_ends;
  }
  std::expected<void, std::string> Terminate(Pid pid) override {
    std::shared_ptr<FakeChild> child;
    {
      std::lock_guard lock(mu);
      terminated.push_back(pid);
      if (terminate_error) return std::unexpected(*terminate_error);
      for (auto& c : children) {
        if (c->Id() == pid) child = c;
      }
    }
    if (child) child->End("exit status 1");
    return {};
  }
  std::expected<void, std::string> KillTree(Pid pid) override {
    std::lock_guard lock(mu);
    tree_killed.push_back(pid);
    if (kill_tree_error) return std::unexpected(*kill_tree_error);
    return {};
  }

  std::shared_ptr<FakeChild> Child(std::size_t i) {
    std::lock_guard lock(mu);
    return children.at(i);
  }

  std::mutex mu;
  std::map<std::string, std::vector<Pid>> named;
  std::vector<std::string> named_queries;
  std::optional<StartFailure> start_failure;
  std::vector<StartRequest> starts;
  std::vector<std::shared_ptr<FakeChild>> children;
  Pid next_pid = 4100;
  std::vector<TcpListener> tcp4, tcp6;
  std::vector<std::set<Pid>> table_owners;
  std::vector<PortHolder> holders4, holders6;
  std::set<Pid> foreign;  // processes of another user
  bool wait_pid_ends = false;
  std::vector<Pid> waited;
  std::optional<std::string> terminate_error;
  std::vector<Pid> terminated;
  std::optional<std::string> kill_tree_error;
  std::vector<Pid> tree_killed;

 private:
  class ChildProxy final : public ChildProcess {
   public:
    explicit ChildProxy(std::shared_ptr<FakeChild> c) : c_(std::move(c)) {}
    Pid Id() const override { return c_->Id(); }
    OutputStream& Stdout() override { return c_->Stdout(); }
    OutputStream& Stderr() override { return c_->Stderr(); }
    Exit Wait() override { return c_->Wait(); }
    void Release() override { c_->Release(); }

   private:
    std::shared_ptr<FakeChild> c_;
  };
};

// Records crash handler calls and lets a test wait for them.
class CrashRecorder {
 public:
  CrashHandler Handler() {
    return [this](const std::vector<std::string>& tail) {
      std::lock_guard lock(mu_);
      calls_.push_back(tail);
    };
  }
  std::vector<std::vector<std::string>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls once there are `n`: the handler runs after the exit is logged.
  std::vector<std::vector<std::string>> AfterCalls(std::size_t n) {
    testsupport::Eventually([&] { return Calls().size() >= n; });
    return Calls();
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
};

class ControllerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Controller> Make(ProgramSetup options = {}) {
    if (options.exe.empty()) options.exe = "/opt/kestru/lqnc/lqnc";
    return std::make_unique<Controller>(logging::Logger(sink, logging::Level::kDebug), options,
                                        platform);
  }

  // Waits (generously) for the waiter to log the exit.
  const logging::Record* WaitForExitLog(std::size_t count = 1) {
    for (int i = 0; i < 1000; ++i) {
      exit_records = sink->Find("controller exited");
      if (exit_records.size() >= count) return &exit_records[count - 1];
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }

  static std::string Attr(const logging::Record& r, std::string_view key) {
    const auto* v = logging::AttrValue(r, key);
    return v ? *v : "<missing>";
  }

  std::shared_ptr<logging::MemorySink> sink = std::make_shared<logging::MemorySink>();
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::vector<logging::Record> exit_records;
};

TEST_F(ControllerTest, StartsWhenNoneRuns) {
  auto controller = Make({.exe = "/opt/my apps/lqnc", .args = "-x", .visible = false});
  ASSERT_TRUE(controller->EnsureRunning(true).has_value());

  ASSERT_EQ(platform->starts.size(), 1u);
  EXPECT_EQ(platform->starts[0].exe, "/opt/my apps/lqnc");
  EXPECT_EQ(platform->starts[0].commandLine, "\"/opt/my apps/lqnc\" -x -l=3");
  EXPECT_TRUE(platform->starts[0].hidden);
  EXPECT_EQ(controller->PID(), 4100u);
  EXPECT_THAT(platform->named_queries, ElementsAre("lqnc"));

  const auto starting = sink->Find("starting controller");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(Attr(starting[0], "exe"), "/opt/my apps/lqnc");
  EXPECT_EQ(Attr(starting[0], "args"), "-x -l=3");
  EXPECT_EQ(Attr(starting[0], "visible"), "false");
  const auto started = sink->Find("controller started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(Attr(started[0], "pid"), "4100");

  // While the started copy runs it is the one in use, whatever else is found by name.
  platform->named["lqnc"] = {77};
  ASSERT_TRUE(controller->EnsureRunning(false).has_value());
  EXPECT_EQ(platform->starts.size(), 1u);
  EXPECT_EQ(controller->PID(), 4100u);
  EXPECT_THAT(sink->Find("attached to running controller (stdout not available)"), IsEmpty());
  controller->Stop(10ms);
}

TEST_F(ControllerTest, AttachesToARunningCopyAndLogsOnlyChanges) {
  platform->named["lqnc.exe"] = {321, 654};
  auto controller = Make({.exe = R"(C:\Kestru\lqnc\LQNC.exe)"});
  ASSERT_TRUE(controller->EnsureRunning(false).has_value());
  ASSERT_TRUE(controller->EnsureRunning(false).has_value());
  EXPECT_EQ(controller->PID(), 321u);
  EXPECT_THAT(platform->starts, IsEmpty());
  EXPECT_TRUE(controller->IsRunning());

  platform->named["lqnc.exe"] = {999};
  ASSERT_TRUE(controller->EnsureRunning(false).has_value());
  EXPECT_EQ(controller->PID(), 999u);
  const auto attached = sink->Find("attached to running controller (stdout not available)");
  ASSERT_EQ(attached.size(), 2u);
  EXPECT_EQ(Attr(attached[0], "pid"), "321");
  EXPECT_EQ(Attr(attached[1], "pid"), "999");
}

TEST_F(ControllerTest, ImageNameGivenExplicitlyIsLowerCased) {
  platform->named["lqnc"] = {12};
  auto controller = Make({.exe = "/opt/x/lqnc-linux", .imageName = "LQNC"});
  EXPECT_TRUE(controller->IsRunning());
  EXPECT_THAT(platform->named_queries, ElementsAre("lqnc"));
}

TEST_F(ControllerTest, StartFailuresAreReturned) {
  auto controller = Make({.exe = "/nowhere/lqnc"});
  platform->start_failure =
      StartFailure{.stage = StartFailure::Stage::kStart, .message = "no such file or directory"};
  const auto failed = controller->EnsureRunning(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "start /nowhere/lqnc: no such file or directory");
  EXPECT_EQ(controller->PID(), 0u);

  platform->start_failure =
      StartFailure{.stage = StartFailure::Stage::kPipe, .message = "too many open files"};
  const auto no_pipe = controller->EnsureRunning(false);
  ASSERT_FALSE(no_pipe.has_value());
  EXPECT_EQ(no_pipe.error(), "too many open files");
  EXPECT_THAT(sink->Find("controller started"), IsEmpty());
}

TEST_F(ControllerTest, UnexpectedExitHandsOverTheLast200StderrLinesOnce) {
  CrashRecorder crashes;
  auto controller = Make();
  controller->OnUnexpectedExit(crashes.Handler());
  ASSERT_TRUE(controller->EnsureRunning(false).has_value());
  auto child = platform->Child(0);
  std::string burst;
  for (int i = 1; i <= 250; ++i) burst += "err " + std::to_string(i) + "\r\n\n";
  // Written in uneven pieces, as pipes deliver them.
  for (std::size_t i = 0; i < burst.size(); i += 777) child->err.Write(burst.substr(i, 777));
  child->out.Write("hello\n\n");
  child->End("exit status 3");

  const auto* exited = WaitForExitLog();
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(Attr(*exited, "pid"), "4100");
  EXPECT_EQ(Attr(*exited, "err"), "exit status 3");
  EXPECT_EQ(Attr(*exited, "expected"), "false");
  const auto calls = crashes.AfterCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 200u);
  EXPECT_EQ(calls[0].front(), "err 51");
  EXPECT_EQ(calls[0].back(), "err 250");

  EXPECT_EQ(sink->Find("controller stderr").size(), 250u);
  const auto out = sink->Find("controller stdout");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].level, logging::Level::kDebug);
  EXPECT_EQ(Attr(out[0], "line"), "hello");
}

TEST_F(ControllerTest, ExitWithoutStderrOrAfterStopDoesNotCallTheHandler) {
  CrashRecorder crashes;
  auto controller = Make();
  controller->OnUnexpectedExit(crashes.Handler());

  // Dies having written only to stdout.
  ASSERT_TRUE(controller->EnsureRunning(false).has_value());
  platform->Child(0)->out.Write("only stdout\n");
  platform->Child(0)->End("exit status 2");
  ASSERT_NE(WaitForExitLog(1), nullptr);
  EXPECT_EQ(Attr(exit_records[0], "expected"), "false");

  // Stopped: the exit is expected, stderr or not.
  ASSERT_TRUE(controller->EnsureRunning(false).has_value());
  ASSERT_EQ(platform->starts.size(), 2u);
  auto second = platform->Child(1);
  second->err.Write("shutting down\n");
  controller->Stop(20ms);  // does not end by itself: terminated
  EXPECT_THAT(platform->terminated, ElementsAre(4101u));
  ASSERT_NE(WaitForExitLog(2), nullptr);
  EXPECT_EQ(Attr(exit_records[1], "expected"), "true");
  EXPECT_EQ(Attr(exit_records[1], "err"), "exit status 1");
  EXPECT_EQ(sink->Find("terminating controller").size(), 1u);
  EXPECT_THAT(crashes.Calls(), IsEmpty());

  // A new start clears the stop, and the tail starts empty.
  ASSERT_TRUE(controller->EnsureRunning(false).has_value());
  auto third = platform->Child(2);
  third->err.Write("panic: boom\n");
  third->End("exit status 2");
  ASSERT_NE(WaitForExitLog(3), nullptr);
  const auto calls = crashes.AfterCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0], ElementsAre("panic: boom"));
}

// The owner unregisters its handler before it goes away; a handler already
// running on the waiter must have finished by the time that returns, and
// none may start afterwards.
TEST_F(ControllerTest, UnregisteringWaitsForAHandlerThatIsRunning) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, finished = false;
  auto controller = Make();
  controller->OnUnexpectedExit([&](const std::vector<std::string>&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    finished = true;
  });
  ASSERT_TRUE(controller->EnsureRunning(false).has_value());
  platform->Child(0)->err.Write("fatal: lost\n");
  platform->Child(0)->End("exit status 2");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return entered; }));
  }

  std::atomic<bool> returned{false};
  bool finishedWhenReturned = false;
  std::thread owner([&] {
    controller->OnUnexpectedExit(nullptr);
    std::lock_guard lock(mu);
    finishedWhenReturned = finished;
    returned = true;
  });
  // Give a wrong implementation every chance to return early.
  for (int i = 0; i < 50 && !returned; ++i) std::this_thread::sleep_for(10ms);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  owner.join();
  EXPECT_TRUE(finishedWhenReturned) << "unregistering returned while the handler ran";

  // Unregistered: a later unexpected exit reaches nobody.
  ASSERT_TRUE(controller->EnsureRunning(false).has_value());
  platform->Child(1)->err.Write("fatal: again\n");
  platform->Child(1)->End("exit status 2");
  ASSERT_NE(WaitForExitLog(2), nullptr);
}

TEST_F(ControllerTest, StopReturnsOnceTheStartedControllerEnds) {
  auto controller = Make();
  ASSERT_TRUE(controller->EnsureRunning(false).has_value());
  auto child = platform->Child(0);
  std::thread ender([&] {
    std::this_thread::sleep_for(50ms);
    child->End();
  });
  controller->Stop(60s);
  ender.join();
  EXPECT_THAT(platform->terminated, IsEmpty());
  EXPECT_THAT(platform->waited, IsEmpty());
  ASSERT_NE(WaitForExitLog(), nullptr);
  EXPECT_EQ(Attr(exit_records[0], "err"), "<nil>");
  EXPECT_EQ(Attr(exit_records[0], "expected"), "true");
}

TEST_F(ControllerTest, StopWithNothingRunningReturnsAtOnce) {
  auto controller = Make();
  controller->Stop(60s);
  EXPECT_THAT(platform->waited, IsEmpty());
  EXPECT_THAT(platform->terminated, IsEmpty());
  EXPECT_THAT(platform->tree_killed, IsEmpty());
}

TEST_F(ControllerTest, StopOfAnAttachedCopy) {
  struct Case {
    const char* name;
    bool ends_in_time;
    std::optional<std::string> terminate_error;
    std::optional<std::string> kill_tree_error;
    std::size_t terminates, tree_kills, warnings, errors;
  };
  const Case cases[] = {
      {"ends by itself", true, std::nullopt, std::nullopt, 0, 0, 0, 0},
      {"terminated", false, std::nullopt, std::nullopt, 1, 0, 0, 0},
      {"tree killed", false, "access is denied", std::nullopt, 1, 1, 1, 0},
      {"nothing works", false, "access is denied", "not found", 1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    sink->Clear();
    platform = std::make_shared<FakePlatform>();
    platform->named["lqnc"] = {555};
    platform->wait_pid_ends = c.ends_in_time;
    platform->terminate_error = c.terminate_error;
    platform->kill_tree_error = c.kill_tree_error;
    auto controller = Make();
    ASSERT_TRUE(controller->EnsureRunning(false).has_value()) << c.name;
    controller->Stop(1000ms);
    EXPECT_THAT(platform->waited, ElementsAre(555u)) << c.name;
    EXPECT_EQ(platform->terminated.size(), c.terminates) << c.name;
    EXPECT_EQ(platform->tree_killed.size(), c.tree_kills) << c.name;
    const auto warnings = sink->Find("terminate failed, trying taskkill");
    EXPECT_EQ(warnings.size(), c.warnings) << c.name;
    if (!warnings.empty()) {
      EXPECT_EQ(Attr(warnings[0], "err"), "access is denied");
    }
    EXPECT_EQ(sink->Find("taskkill failed").size(), c.errors) << c.name;
  }
}

TEST_F(ControllerTest, StopWithoutKnownPidLooksUpTheImage) {
  platform->named["lqnc"] = {808, 909};
  auto controller = Make();
  controller->Stop(10ms);
  EXPECT_THAT(platform->waited, ElementsAre(808u));
  EXPECT_THAT(platform->terminated, ElementsAre(808u));
}

TEST_F(ControllerTest, StopEndsACopyAttachedAfterTheStartedOneDied) {
  auto controller = Make();
  ASSERT_TRUE(controller->EnsureRunning(false).has_value());
  platform->Child(0)->End("exit status 9");
  ASSERT_NE(WaitForExitLog(), nullptr);

  platform->named["lqnc"] = {777};
  ASSERT_TRUE(controller->EnsureRunning(false).has_value());
  EXPECT_EQ(controller->PID(), 777u);
  controller->Stop(10ms);
  // The ended copy's exit signal must not make Stop skip the attached one.
  EXPECT_THAT(platform->waited, ElementsAre(777u));
  EXPECT_THAT(platform->terminated, ElementsAre(777u));
}

TEST_F(ControllerTest, ListeningPortsOfTheControllerInUse) {
  platform->named["lqnc"] = {10, 11};
  platform->tcp4 = {{50053, 10}, {50052, 10}, {0, 10}, {8080, 99}, {50051, 11}};
  platform->tcp6 = {{50052, 10}, {50051, 11}, {9000, 98}};
  auto controller = Make();

  // No controller known yet: every copy by name.
  EXPECT_THAT(controller->ListeningPorts(), ElementsAre(50051, 50052, 50053));
  EXPECT_EQ(platform->table_owners.back(), (std::set<Pid>{10, 11}));

  ASSERT_TRUE(controller->EnsureRunning(false).has_value());  // attaches to 10
  EXPECT_THAT(controller->ListeningPorts(), ElementsAre(50052, 50053));
  const auto logged = sink->Find("controller ports");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(Attr(logged[1], "ports"), "[50052 50053]");

  platform->named.clear();
  auto none = Make();
  EXPECT_THAT(none->ListeningPorts(), IsEmpty());
  EXPECT_EQ(Attr(sink->Find("controller ports").back(), "ports"), "[]");
}

TEST_F(ControllerTest, ProcessesOfAnotherUserAreNeverTheController) {
  platform->foreign = {50, 51};
  platform->named["lqnc"] = {50, 60};
  auto attached = Make();
  ASSERT_TRUE(attached->EnsureRunning(false).has_value());
  EXPECT_EQ(attached->PID(), 60u);
  const auto ignored = sink->Find("controller of another user ignored");
  ASSERT_FALSE(ignored.empty());
  EXPECT_EQ(ignored[0].level, logging::Level::kWarn);
  EXPECT_EQ(Attr(ignored[0], "pid"), "50");

  // Only another user's copies run: none counts, and none is looked into,
  // waited for or ended.
  platform->named["lqnc"] = {50, 51};
  auto alone = Make();
  EXPECT_FALSE(alone->IsRunning());
  EXPECT_THAT(alone->ListeningPorts(), IsEmpty());
  EXPECT_EQ(platform->table_owners.size(), 0u);
  alone->Stop(10ms);
  EXPECT_THAT(platform->waited, IsEmpty());
  EXPECT_THAT(platform->terminated, IsEmpty());
  EXPECT_THAT(platform->tree_killed, IsEmpty());
  ASSERT_TRUE(alone->EnsureRunning(false).has_value());
  EXPECT_EQ(platform->starts.size(), 1u);
  EXPECT_EQ(alone->PID(), 4100u);
  alone->Stop(10ms);
}

TEST_F(ControllerTest, PortHeldByAnotherUserInEitherFamily) {
  platform->holders4 = {{.port = 100, .usersOwn = true},
                        {.port = 200, .usersOwn = false},
                        {.port = 300, .usersOwn = true}};
  platform->holders6 = {{.port = 100, .usersOwn = true}, {.port = 300, .usersOwn = false}};
  auto controller = Make();
  struct Case {
    int port;
    bool held;
  };
  for (const Case c : {Case{100, false}, Case{200, true}, Case{300, true}, Case{400, false}}) {
    EXPECT_EQ(controller->PortHeldByAnotherUser(c.port), c.held) << c.port;
  }
}

TEST_F(ControllerTest, DestroyingWhileTheControllerRunsDoesNotHang) {
  CrashRecorder crashes;
  auto controller = Make();
  controller->OnUnexpectedExit(crashes.Handler());
  ASSERT_TRUE(controller->EnsureRunning(false).has_value());
  platform->Child(0)->err.Write("still running\n");
  controller.reset();
  EXPECT_FALSE(platform->Child(0)->Ended());
  EXPECT_THAT(sink->Find("controller exited"), IsEmpty());
  EXPECT_THAT(crashes.Calls(), IsEmpty());
}

}  // namespace
}  // namespace kestru::controller
