// The supervisor's shutdown against the development controller: the client
// asks it to exit, then Stop gives it its grace time and ends it by force
// when it is still there.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "launcher/internal/controller/command_line.h"
#include "launcher/internal/controller/controller.h"
#include "launcher/internal/controller/test_support.h"
#include "launcher/internal/grpcclient/client.h"

namespace kestru::controller {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class SilentHost : public grpcclient::Host {
 public:
  void Emit(json::Value) override {}
  void Logout() override {}
  void BeforeLocalSettings() override {}
  void SetLanguage(const std::string&) override {}
};

struct ShutdownCase {
  std::string name;
  bool keep_running;                // the controller answers ExitApp but stays
  std::chrono::milliseconds grace;  // what Stop waits before it ends the process
  bool terminated;                  // Stop had to end it
  std::string exit_error;           // as the waiter logs it
};

void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.name; }

class ControllerShutdownTest : public ::testing::TestWithParam<ShutdownCase> {
 protected:
  std::vector<std::string> StdoutLines() {
    std::vector<std::string> out;
    for (const auto& r : sink->Find("controller stdout"))
      out.push_back(*logging::AttrValue(r, "line"));
    return out;
  }

  bool StdoutHas(std::string_view line) {
    return Eventually([&] {
      const auto lines = StdoutLines();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }

  std::shared_ptr<logging::MemorySink> sink = std::make_shared<logging::MemorySink>();
  TempDir dir;
};

TEST_P(ControllerShutdownTest, ClientExitThenStopLeavesNoController) {
  const ShutdownCase& c = GetParam();
  // A private copy, so that no other test's controller is taken for ours.
  const auto exe = dir.path() / UniqueImageName();
  std::filesystem::copy_file(LQNC_BINARY, exe);
  const auto scenario = dir.path() / "scenario.json";
  std::ofstream(scenario) << R"({"name": "shutdown", "methods": {"ExitApp": {"keepRunning": )"
                          << (c.keep_running ? "true" : "false") << "}}}";

  Controller controller(
      logging::Logger(sink, logging::Level::kDebug).With({{"svc", "controller"}}),
      ProgramSetup{.exe = exe.string(),
                   .args = "--port 0 --scenario " + EscapeArg(scenario.string())});
  ASSERT_TRUE(controller.EnsureRunning(false).has_value());
  std::vector<int> ports;
  ASSERT_TRUE(Eventually([&] {
    ports = controller.ListeningPorts();
    return !ports.empty();
  }));

  SilentHost host;
  grpcclient::Client client(logging::Logger(), host, "127.0.0.1", {});
  ASSERT_EQ(client.Start(ports).code, controllergrpc::SUCCESS);
  client.Stop(/*exit=*/true);
  ASSERT_TRUE(StdoutHas("rpc ExitApp -> SUCCESS"));

  controller.Stop(c.grace);
  EXPECT_THAT(sink->Find("terminating controller"), SizeIs(c.terminated ? 1 : 0));
  std::optional<logging::Record> exited;
  ASSERT_TRUE(Eventually([&] {
    const auto records = sink->Find("controller exited");
    if (!records.empty()) exited = records.front();
    return exited.has_value();
  }));
  const auto* err = logging::AttrValue(*exited, "err");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(*err, c.exit_error);
  // A controller that left by itself may beat Stop to it; a killed one cannot.
  if (c.terminated) {
    const auto* expected = logging::AttrValue(*exited, "expected");
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(*expected, "true");
  }
  EXPECT_TRUE(Eventually([&] { return !controller.IsRunning(); }, 10s));
  EXPECT_THAT(sink->Find("terminate failed, trying taskkill"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(ExitRequest, ControllerShutdownTest,
                         ::testing::Values(
                             // Stays after answering: Stop waits out the grace time, then kills it.
                             ShutdownCase{"Ignored", true, 1000ms, true, "signal: killed"},
                             // Leaves on its own: Stop only waits, however long the grace time.
                             ShutdownCase{"Obeyed", false, 60000ms, false, "<nil>"}),
                         [](const ::testing::TestParamInfo<ShutdownCase>& info) {
                           return info.param.name;
                         });

// Another local user listens on the first configured port: the client never
// dials it (it would be handed the sign-in token), says so, and connects to
// the user's own controller on the next one.
TEST(ControllerPortTrustTest, ClientSkipsAConfiguredPortOfAnotherUser) {
  if (!testsupport::CanRunAsAnotherUser()) GTEST_SKIP() << "needs root to run as another user";
  TempDir dir;
  const testsupport::Identity other;
  const auto listener = dir.path() / "listener";
  std::filesystem::copy_file(KESTRU_LISTEN_HELPER, listener);
  const auto port_file = FolderOf(other, dir.path(), "theirs") / "port";
  ProgramAs foreign(other, {listener.string(), port_file.string()});
  ASSERT_GT(foreign.Pid(), 0);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(port_file); }));
  const int foreign_port = std::stoi(ReadFile(port_file));

  const auto exe = dir.path() / UniqueImageName();
  std::filesystem::copy_file(LQNC_BINARY, exe);
  Controller controller(logging::Logger(), ProgramSetup{.exe = exe.string(), .args = "--port 0"});
  ASSERT_TRUE(controller.EnsureRunning(false).has_value());
  std::vector<int> ports;
  ASSERT_TRUE(Eventually([&] {
    ports = controller.ListeningPorts();
    return !ports.empty();
  }));

  SilentHost host;
  auto logs = std::make_shared<logging::MemorySink>();
  std::vector<std::string> dialed;
  const auto dial = grpcclient::InsecureDialer();
  grpcclient::Client client(logging::Logger(logs, logging::Level::kDebug), host, "127.0.0.1",
                            {foreign_port, ports[0]}, grpcclient::TimeLimits{},
                            [&](const std::string& address) {
                              dialed.push_back(address);
                              return dial(address);
                            });
  EXPECT_EQ(client.Start({}).code, controllergrpc::SUCCESS);
  EXPECT_EQ(dialed, std::vector<std::string>{"127.0.0.1:" + std::to_string(ports[0])});
  const auto skipped = logs->Find("port belongs to another user, skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, logging::Level::kWarn);
  EXPECT_EQ(*logging::AttrValue(skipped[0], "port"), std::to_string(foreign_port));
  client.Stop(/*exit=*/true);
  controller.Stop(1000ms);
}

}  // namespace
}  // namespace kestru::controller
