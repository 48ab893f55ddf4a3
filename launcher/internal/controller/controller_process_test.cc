// The supervisor against real processes: scripts and a small listening helper.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "launcher/internal/controller/command_line.h"
#include "launcher/internal/controller/controller.h"
#include "launcher/internal/controller/platform_linux.h"
#include "launcher/internal/controller/test_support.h"
#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::controller {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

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

class ControllerProcessTest : public ::testing::Test {
 protected:
  std::unique_ptr<Controller> Make(const std::filesystem::path& exe, std::string args = "") {
    return std::make_unique<Controller>(
        logging::Logger(sink, logging::Level::kDebug).With({{"svc", "controller"}}),
        ProgramSetup{.exe = exe.string(), .args = std::move(args)});
  }

  // The "controller exited" record, once the waiter has logged it.
  std::optional<logging::Record> ExitRecord() {
    std::optional<logging::Record> found;
    Eventually([&] {
      const auto records = sink->Find("controller exited");
      if (!records.empty()) found = records.front();
      return found.has_value();
    });
    return found;
  }

  std::vector<std::string> Lines(std::string_view message) {
    std::vector<std::string> out;
    for (const auto& r : sink->Find(message)) out.push_back(*logging::AttrValue(r, "line"));
    return out;
  }

  static std::string Attr(const logging::Record& r, std::string_view key) {
    const auto* v = logging::AttrValue(r, key);
    return v ? *v : "<missing>";
  }

  std::shared_ptr<logging::MemorySink> sink = std::make_shared<logging::MemorySink>();
  TempDir dir;
};

TEST_F(ControllerProcessTest, CrashAfter250StderrLinesHandsOverTheLast200) {
  const auto exe = WriteScript(dir.path() / UniqueImageName(),
                               "i=1\nwhile [ $i -le 250 ]; do echo \"stderr line $i\" >&2; "
                               "i=$((i+1)); done\necho bye\nexit 3");
  CrashRecorder crashes;
  auto controller = Make(exe);
  controller->OnUnexpectedExit(crashes.Handler());
  ASSERT_TRUE(controller->EnsureRunning(false).has_value());

  const auto exited = ExitRecord();
  ASSERT_TRUE(exited);
  EXPECT_EQ(Attr(*exited, "err"), "exit status 3");
  EXPECT_EQ(Attr(*exited, "expected"), "false");
  EXPECT_EQ(Attr(*exited, "svc"), "controller");
  const auto calls = crashes.AfterCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 200u);
  EXPECT_EQ(calls[0].front(), "stderr line 51");
  EXPECT_EQ(calls[0].back(), "stderr line 250");
  EXPECT_EQ(Lines("controller stderr").size(), 250u);
  EXPECT_THAT(Lines("controller stdout"), ElementsAre("bye"));
}

TEST_F(ControllerProcessTest, ExitIsSeenWhileAGrandchildHoldsTheOutput) {
  BackgroundProcess grandchild(dir.path() / "grandchild.pid");
  const auto exe = WriteScript(dir.path() / UniqueImageName(),
                               "echo \"about to fail\" >&2\n" + grandchild.StartLine("sleep 600") +
                                   "\necho \"last words\" >&2\nexit 3");
  CrashRecorder crashes;
  auto controller = Make(exe);
  controller->OnUnexpectedExit(crashes.Handler());
  ASSERT_TRUE(controller->EnsureRunning(false).has_value());
  const Pid pid = controller->PID();

  const auto exited = ExitRecord();
  ASSERT_TRUE(exited) << "the controller's exit went unnoticed";
  EXPECT_EQ(Attr(*exited, "err"), "exit status 3");
  EXPECT_THAT(crashes.AfterCalls(1), ElementsAre(ElementsAre("about to fail", "last words")));
  // Collected, not left as a zombie, while the grandchild still runs.
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
  EXPECT_FALSE(controller->IsRunning());
}

TEST_F(ControllerProcessTest, FloodedPipesAreDrainedAndHugeLinesCut) {
  // Several megabytes in lines far over the limit on both streams: the
  // controller must never block on a full pipe.
  const auto exe = WriteScript(dir.path() / UniqueImageName(),
                               "head -c 3145728 /dev/zero | tr '\\0' o\necho\n"
                               "head -c 1572864 /dev/zero | tr '\\0' e >&2\necho >&2\n"
                               "echo after-out\necho after-err >&2\n"
                               "i=0\nwhile [ $i -lt 2000 ]; do echo \"noise $i\"; "
                               "echo \"noise $i\" >&2; i=$((i+1)); done\n"
                               "echo last >&2\nexit 0");
  CrashRecorder crashes;
  auto controller = Make(exe);
  controller->OnUnexpectedExit(crashes.Handler());
  ASSERT_TRUE(controller->EnsureRunning(false).has_value());

  const auto exited = ExitRecord();
  ASSERT_TRUE(exited);
  EXPECT_EQ(Attr(*exited, "err"), "<nil>");
  const auto out = Lines("controller stdout");
  ASSERT_EQ(out.size(), 2002u);
  EXPECT_EQ(out[0], std::string(Controller::kMaxLineBytes, 'o'));
  EXPECT_EQ(out[1], "after-out");
  const auto err = Lines("controller stderr");
  ASSERT_EQ(err.size(), 2003u);
  EXPECT_EQ(err[0], std::string(Controller::kMaxLineBytes, 'e'));
  EXPECT_EQ(err.back(), "last");
  const auto calls = crashes.AfterCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].size(), 200u);
  EXPECT_EQ(calls[0].back(), "last");
}

TEST_F(ControllerProcessTest, StopEndsAStartedControllerAsExpected) {
  const auto exe =
      WriteScript(dir.path() / UniqueImageName(), "echo ready >&2\nwhile :; do sleep 1; done");
  CrashRecorder crashes;
  auto controller = Make(exe);
  controller->OnUnexpectedExit(crashes.Handler());
  ASSERT_TRUE(controller->EnsureRunning(false).has_value());
  const Pid pid = controller->PID();
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(controller->IsRunning());
  ASSERT_TRUE(Eventually([&] { return !Lines("controller stderr").empty(); }));

  controller->Stop(200ms);
  EXPECT_EQ(sink->Find("terminating controller").size(), 1u);
  const auto exited = ExitRecord();
  ASSERT_TRUE(exited);
  EXPECT_EQ(Attr(*exited, "expected"), "true");
  EXPECT_EQ(Attr(*exited, "err"), "signal: killed");
  EXPECT_THAT(crashes.Calls(), IsEmpty());
  EXPECT_TRUE(Eventually([&] { return !controller->IsRunning(); }));
}

TEST_F(ControllerProcessTest, ExitWithoutStderrDoesNotCallTheHandler) {
  const auto exe = WriteScript(dir.path() / UniqueImageName(), "echo only-stdout\nexit 7");
  CrashRecorder crashes;
  auto controller = Make(exe);
  controller->OnUnexpectedExit(crashes.Handler());
  ASSERT_TRUE(controller->EnsureRunning(false).has_value());
  const auto exited = ExitRecord();
  ASSERT_TRUE(exited);
  EXPECT_EQ(Attr(*exited, "err"), "exit status 7");
  EXPECT_THAT(crashes.Calls(), IsEmpty());
}

TEST_F(ControllerProcessTest, PathWithBlankAndArgumentsReachTheProgram) {
  const auto exe = WriteScript(dir.path() / "dir with space" / UniqueImageName(),
                               "for a in \"$@\"; do echo \"arg=$a\" >&2; done");
  auto controller = Make(exe, R"(-a "b c" d\"e)");
  ASSERT_TRUE(controller->EnsureRunning(true).has_value());
  ASSERT_TRUE(ExitRecord());
  EXPECT_THAT(Lines("controller stderr"), ElementsAre("arg=-a", "arg=b c", "arg=d\"e", "arg=-l=3"));
  const auto starting = sink->Find("starting controller");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(Attr(starting[0], "args"), R"(-a "b c" d\"e -l=3)");
}

TEST_F(ControllerProcessTest, MissingProgramIsAStartError) {
  const auto exe = dir.path() / "no-such-controller";
  auto controller = Make(exe);
  const auto started = controller->EnsureRunning(false);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "start " + exe.string() + ": no such file or directory");
  EXPECT_EQ(controller->PID(), 0u);
}

TEST_F(ControllerProcessTest, ListeningOnBothFamiliesGivesThePortOnce) {
  const auto exe = dir.path() / UniqueImageName();
  std::filesystem::copy_file(KESTRU_LISTEN_HELPER, exe);
  const auto port_file = dir.path() / "port";
  auto controller = Make(exe, EscapeArg(port_file.string()));
  ASSERT_TRUE(controller->EnsureRunning(false).has_value());
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(port_file); }));
  const int port = std::stoi(ReadFile(port_file));

  EXPECT_THAT(controller->ListeningPorts(), ElementsAre(port));
  const auto logged = sink->Find("controller ports");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(Attr(logged[0], "ports"), "[" + std::to_string(port) + "]");

  // A second supervisor that only knows the name finds the same ports.
  auto by_name = Make(exe);
  EXPECT_THAT(by_name->ListeningPorts(), ElementsAre(port));
  controller->Stop(100ms);
  EXPECT_THAT(by_name->ListeningPorts(), IsEmpty());
}

TEST_F(ControllerProcessTest, AttachesToACopyStartedElsewhereAndStopsIt) {
  const auto exe = WriteScript(dir.path() / UniqueImageName(), "while :; do sleep 1; done");
  auto elsewhere = LinuxPlatform()->Start({.exe = exe, .commandLine = exe.string()});
  ASSERT_TRUE(elsewhere.has_value());
  const Pid pid = (*elsewhere)->Id();

  auto controller = Make(exe);
  ASSERT_TRUE(Eventually([&] { return controller->IsRunning(); }));
  ASSERT_TRUE(controller->EnsureRunning(false).has_value());
  EXPECT_EQ(controller->PID(), pid);
  EXPECT_EQ(sink->Find("attached to running controller (stdout not available)").size(), 1u);
  EXPECT_THAT(sink->Find("starting controller"), IsEmpty());

  controller->Stop(100ms);
  EXPECT_EQ(sink->Find("terminating controller").size(), 1u);
  EXPECT_EQ((*elsewhere)->Wait().error, "signal: killed");
  // An attached copy has no waiter: nothing reports its exit.
  EXPECT_THAT(sink->Find("controller exited"), IsEmpty());
}

// Another local user runs a program of the controller's name that listens on
// a port: it is neither attached to nor ended, its port is not the
// controller's, and the user's own copy is started and used instead.
TEST_F(ControllerProcessTest, AnotherUsersCopyIsNeitherAttachedToNorTrusted) {
  if (!testsupport::CanRunAsAnotherUser()) GTEST_SKIP() << "needs root to run as another user";
  const testsupport::Identity other;
  const auto exe = dir.path() / UniqueImageName();
  std::filesystem::copy_file(KESTRU_LISTEN_HELPER, exe);
  const auto theirs = FolderOf(other, dir.path(), "theirs") / "port";
  ProgramAs foreign(other, {exe.string(), theirs.string()});
  ASSERT_GT(foreign.Pid(), 0);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(theirs); }));
  const int foreign_port = std::stoi(ReadFile(theirs));

  const auto ours = dir.path() / "port";
  auto controller = Make(exe, EscapeArg(ours.string()));
  EXPECT_FALSE(controller->IsRunning());
  const auto ignored = sink->Find("controller of another user ignored");
  ASSERT_FALSE(ignored.empty());
  EXPECT_EQ(ignored[0].level, logging::Level::kWarn);
  EXPECT_EQ(Attr(ignored[0], "pid"), std::to_string(foreign.Pid()));
  EXPECT_EQ(Attr(ignored[0], "svc"), "controller");

  ASSERT_TRUE(controller->EnsureRunning(false).has_value());
  EXPECT_NE(controller->PID(), static_cast<Pid>(foreign.Pid()));
  EXPECT_EQ(sink->Find("controller started").size(), 1u);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ours); }));
  const int own_port = std::stoi(ReadFile(ours));
  EXPECT_THAT(controller->ListeningPorts(), ElementsAre(own_port));
  EXPECT_TRUE(controller->PortHeldByAnotherUser(foreign_port));
  EXPECT_FALSE(controller->PortHeldByAnotherUser(own_port));

  // A supervisor that knows only the name finds the own copy alone, and
  // stopping it leaves the other user's program running.
  auto by_name = Make(exe);
  EXPECT_THAT(by_name->ListeningPorts(), ElementsAre(own_port));
  controller->Stop(100ms);
  by_name->Stop(100ms);
  EXPECT_EQ(::kill(foreign.Pid(), 0), 0);
}

// The same seen by an ordinary user: root's copy and root's port are not
// theirs, their own process and port are.
TEST_F(ControllerProcessTest, ForAnOrdinaryUserRootsCopyIsAnotherUsers) {
  if (!testsupport::CanRunAsAnotherUser()) GTEST_SKIP() << "needs root to run as another user";
  const auto exe = dir.path() / UniqueImageName();
  std::filesystem::copy_file(KESTRU_LISTEN_HELPER, exe);
  const auto port_file = dir.path() / "port";
  auto root_copy = Make(exe, EscapeArg(port_file.string()));
  ASSERT_TRUE(root_copy->EnsureRunning(false).has_value());
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(port_file); }));
  const int root_port = std::stoi(ReadFile(port_file));
  const Pid root_pid = root_copy->PID();

  const auto seen = testsupport::RunAs({}, [&] {
    auto platform = LinuxPlatform();
    Controller controller(logging::Logger(), ProgramSetup{.exe = exe.string()}, platform);
    const int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(own, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(own, 1) != 0 ||
        ::getsockname(own, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return std::string("cannot listen");
    }
    return "running=" + std::to_string(controller.IsRunning()) +
           " rootProcessOwn=" + std::to_string(platform->IsOwnProcess(root_pid)) +
           " selfOwn=" + std::to_string(platform->IsOwnProcess(static_cast<Pid>(::getpid()))) +
           " rootPortForeign=" + std::to_string(controller.PortHeldByAnotherUser(root_port)) +
           " ownPortForeign=" + std::to_string(controller.PortHeldByAnotherUser(ntohs(a.sin_port)));
  });
  ASSERT_TRUE(seen.has_value()) << seen.error();
  EXPECT_EQ(*seen, "running=0 rootProcessOwn=0 selfOwn=1 rootPortForeign=1 ownPortForeign=0");
  root_copy->Stop(100ms);
}

}  // namespace
}  // namespace kestru::controller
