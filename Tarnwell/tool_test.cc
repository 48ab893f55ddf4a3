// The tool as a user runs it: the program in a folder with its co-installer
// and driver file, over a simulated system root, reporting through its exit
// code. The driver host is the test double, or the real one where built.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "Tarnwell/linux_platform.h"
#include "Tarnwell/service_sim.h"
#include "Tarnwell/testdata/test_support.h"
#include "launcher/internal/win/instance.h"

namespace kestru::tarnwell {
namespace {

using testing::Finished;
using testing::GiveToNobody;
using ::testing::HasSubstr;
using testing::ReadText;
using testing::RunProgram;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteText;
namespace fs = std::filesystem;

const fs::path kBin = TARNWELL_BIN_DIR;
const fs::path kTestLibs = TARNWELL_TEST_LIBS;

void LinkOrCopy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

struct Outcome {
  int code = -1000;  // the full exit code
  int status = -1;   // the process's exit status
  std::string output;
};

class ToolTest : public ::testing::Test {
 public:
  void SetUp() override {
    tool_ = dir_.path() / "tool";
    root_ = dir_.path() / "root";
    global_ = dir_.path() / "global";
    fs::create_directories(tool_);
    fs::create_directories(global_);
    LinkOrCopy(kBin / "tarnwell", tool_ / "tarnwell");
    UseCoInstaller(kBin / "WdfCoinstaller01009.dll");
    StampDriver(kBin / "tarnwell_fake_driver", "Morvane network engine driver x64 Win8");
    env_ = {{"TARNWELL_SYSTEM_ROOT", root_.string()},
            {std::string(win::kGlobalNamespaceEnv), global_.string()}};
  }

  void TearDown() override { KillHost(SIGKILL); }

  void UseCoInstaller(const fs::path& library) {
    fs::remove(tool_ / "WdfCoinstaller01009.dll");
    LinkOrCopy(library, tool_ / "WdfCoinstaller01009.dll");
  }

  void StampDriver(const fs::path& host, const std::string& description) {
    const auto stamped = RunProgram(
        {(kBin / "tarnwell-stamp").string(), host.string(), (tool_ / "Morvane.sys").string(),
         "\\StringFileInfo\\040904b0\\FileDescription=" + description},
        {}, dir_.path());
    ASSERT_EQ(stamped.status, 0) << stamped.output;
  }

  // As Run, from a child that has dropped to `who`; `scratch` must be
  // writable by it.
  Outcome RunAsUser(const testsupport::Identity& who, const fs::path& scratch,
                    std::vector<std::string> words) {
    const fs::path codeFile = scratch / ("code" + std::to_string(++runs_));
    std::vector<std::string> argv{(tool_ / "tarnwell").string(), "--exit-code-file",
                                  codeFile.string()};
    argv.insert(argv.end(), words.begin(), words.end());
    const auto ran = testsupport::RunAs(who, [&] {
      const Finished done = RunProgram(argv, env_, scratch);
      int code = -1000;
      std::ifstream(codeFile) >> code;
      return std::to_string(code) + "\n" + done.output;
    });
    if (!ran) return {-1000, -1, ran.error()};
    const auto newline = ran->find('\n');
    return {std::stoi(ran->substr(0, newline)), 0, ran->substr(newline + 1)};
  }

  Outcome Run(std::vector<std::string> words, const std::string& input = "") {
    const fs::path codeFile = dir_.path() / ("code" + std::to_string(++runs_));
    std::vector<std::string> argv{(tool_ / "tarnwell").string(), "--exit-code-file",
                                  codeFile.string()};
    argv.insert(argv.end(), words.begin(), words.end());
    const Finished done = RunProgram(argv, env_, dir_.path(), input);
    Outcome outcome{-1000, done.status, done.output};
    std::ifstream(codeFile) >> outcome.code;
    EXPECT_EQ(outcome.status, outcome.code & 0xFF) << "the status keeps the code's low 8 bits";
    return outcome;
  }

  pid_t HostPid() const {
    const auto status = ReadText(fs::path(SimServiceFolder(root_, "Morvane")) / "status");
    const auto at = status.find("Pid=");
    return at == std::string::npos ? -1 : std::stoi(status.substr(at + 4));
  }

  void KillHost(int sig) {
    if (const pid_t pid = HostPid(); pid > 0) ::kill(pid, sig);
  }

  static bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0 && !Zombie(pid); }
  static bool Zombie(pid_t pid) {
    const auto stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
  }

  fs::path DriverFile() const { return root_ / "Windows/System32/Drivers/Morvane.sys"; }

  // install, diagnose (interactively, the message shown), a second install,
  // uninstall, and what is left.
  void FullCycle() {
    const auto installed = Run({"install", "silent"});
    ASSERT_EQ(installed.code, 0) << installed.output;
    EXPECT_TRUE(fs::exists(DriverFile()));
    const pid_t host = HostPid();
    EXPECT_TRUE(Alive(host));

    const auto diagnosed = Run({"diagnose"});
    EXPECT_EQ(diagnosed.code, 0) << diagnosed.output;
    EXPECT_THAT(diagnosed.output, HasSubstr("Kestru driver version 334 is working properly."));
    EXPECT_EQ(Run({"diagnose", "silent"}).code, 0);
    EXPECT_EQ(Run({"install", "silent"}).code, 183);

    const auto removed = Run({"uninstall", "silent"});
    EXPECT_EQ(removed.code, 0) << removed.output;
    EXPECT_FALSE(Alive(host));
    EXPECT_FALSE(fs::exists(DriverFile()));
    EXPECT_FALSE(fs::exists(SimServiceFolder(root_, "Morvane")));
    EXPECT_EQ(Run({"diagnose", "silent"}).code, 1614);
    EXPECT_EQ(Run({"uninstall", "verysilent"}).code, 1614);
  }

  TempDir dir_;
  fs::path tool_, root_, global_;
  std::map<std::string, std::string> env_;
  int runs_ = 0;
  std::error_code ec_;
};

TEST_F(ToolTest, InstallDiagnoseUninstallWithTheTestHost) { FullCycle(); }

TEST_F(ToolTest, InstallDiagnoseUninstallWithTheRealDriverHost) {
  if (!TARNWELL_HAS_DRIVER_HOST || !fs::exists(kBin / "Morvane.sys")) {
    GTEST_SKIP() << "the driver host is not built";
  }
  fs::remove(tool_ / "Morvane.sys");
  LinkOrCopy(kBin / "Morvane.sys", tool_ / "Morvane.sys");
  FullCycle();
}

TEST_F(ToolTest, InteractiveMenuRunsTheChosenButtons) {
  // Diagnose (not installed), Install, Exit.
  const auto run = Run({}, "3\n1\n4\n");
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("Kestru Driver Tool 64-bit version 1.16"));
  EXPECT_THAT(run.output, HasSubstr("Kestru driver is not installed."));
  EXPECT_THAT(run.output, HasSubstr("Kestru Driver has been installed successfully."));
  EXPECT_TRUE(Alive(HostPid()));
}

TEST_F(ToolTest, DiagnoseWhileKestruRunsAnswers1275AndLeavesTheDriverAlone) {
  ASSERT_EQ(Run({"install", "silent"}).code, 0);
  const pid_t host = HostPid();
  {
    ::setenv(std::string(win::kGlobalNamespaceEnv).c_str(), global_.c_str(), 1);
    auto running = win::CreateNamedMutex("Global\\KestruRunning");
    ASSERT_TRUE(running);
    const auto diagnosed = Run({"diagnose", "silent"});
    EXPECT_EQ(diagnosed.code, 1275);
    EXPECT_THAT(diagnosed.output, HasSubstr("Cannot diagnose while Kestru is running."));
    EXPECT_EQ(Run({"uninstall", "verysilent"}).code, 1275);
    EXPECT_TRUE(Alive(host));
    EXPECT_TRUE(fs::exists(DriverFile()));
  }
  ::unsetenv(std::string(win::kGlobalNamespaceEnv).c_str());
  EXPECT_EQ(Run({"diagnose", "silent"}).code, 0);
}

// Each failing branch as the unattended caller sees it.
struct Failure {
  const char* name;
  std::function<void(ToolTest&)> arrange;
  std::vector<std::string> words;
  int code;
  std::string text;
};

class ToolFailureTest : public ToolTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(ToolFailureTest, EndsWithItsCodeAndMessage) {
  GetParam().arrange(*this);
  const auto run = Run(GetParam().words);
  EXPECT_EQ(run.code, GetParam().code) << run.output << ReadText(root_ / "Logs/Morvane.log");
  EXPECT_THAT(run.output, HasSubstr(GetParam().text));
}

void Install(ToolTest& t) { ASSERT_EQ(t.Run({"install", "silent"}).code, 0); }

INSTANTIATE_TEST_SUITE_P(
    Branches, ToolFailureTest,
    ::testing::Values(
        Failure{"CoInstallerMissing",
                [](auto& t) { fs::remove(t.tool_ / "WdfCoinstaller01009.dll"); },
                {"install", "silent"},
                126,
                "LoadLibrary failed with error 126. Please make sure that WdfCoinstaller01009.dll "
                "file is in "},
        Failure{"CoInstallerLacksAnEntryPoint",
                [](auto& t) { t.UseCoInstaller(kTestLibs / "lacking/WdfCoinstaller01009.dll"); },
                {"install", "silent"},
                127,
                "GetProcAddress(WdfPostDeviceInstall) failed with error 127"},
        Failure{"PreInstallWantsAReboot",
                [](auto& t) {
                  t.UseCoInstaller(kTestLibs / "failing/WdfCoinstaller01009.dll");
                  t.env_["TARNWELL_TEST_FAIL"] = "WdfPreDeviceInstallEx=3010";
                },
                {"install", "silent"},
                3010,
                "WdfPreDeviceInstallEx failed with error 3010. Please reboot your computer to fix "
                "this error."},
        Failure{"PreRemoveFails",
                [](auto& t) {
                  t.UseCoInstaller(kTestLibs / "failing/WdfCoinstaller01009.dll");
                  Install(t);
                  t.env_["TARNWELL_TEST_FAIL"] = "WdfPreDeviceRemove=5";
                },
                {"uninstall", "silent"},
                5,
                "WdfPreDeviceRemove failed with error 5"},
        Failure{"DriverFileMissing",
                [](auto& t) { fs::remove(t.tool_ / "Morvane.sys"); },
                {"install", "silent"},
                2,
                "GetFileVersionInfoSize failed with error 2. Please make sure that Morvane.sys "
                "file is in "},
        Failure{"DriverFileWithoutVersion",
                [](auto& t) {
                  fs::remove(t.tool_ / "Morvane.sys");
                  LinkOrCopy(kBin / "tarnwell_fake_driver", t.tool_ / "Morvane.sys");
                },
                {"install", "silent"},
                1813,
                "GetFileVersionInfoSize failed with error 1813"},
        Failure{"DriverBuiltForAnotherWidth",
                [](auto& t) { t.StampDriver(kBin / "tarnwell_fake_driver", "Morvane Win8"); },
                {"install", "silent"},
                50,
                "Incorrect version of Morvane. It must be 64-bit build."},
        Failure{"FilteringEngineStopped",
                [](auto& t) {
                  Install(t);
                  WriteText(t.root_ / "Services/BFE/status", "State=stopped\n");
                },
                {"diagnose", "silent"},
                5002,
                "System BFE service is not running"},
        Failure{"DriverStopped",
                [](auto& t) {
                  Install(t);
                  const pid_t host = t.HostPid();
                  t.KillHost(SIGTERM);
                  ASSERT_TRUE(WaitFor([&] { return !ToolTest::Alive(host); }));
                },
                {"diagnose", "silent"},
                1172,
                "Kestru driver service is not running"},
        Failure{"DriverAnswersTheWrongLength",
                [](auto& t) {
                  t.env_["FAKE_DRIVER_REPLY"] = "4e01000000";
                  Install(t);
                },
                {"diagnose", "silent"},
                1462,
                "Could not get driver version number"},
        Failure{"DriverRefusesTheRequest",
                [](auto& t) {
                  t.env_["FAKE_DRIVER_STATUS"] = "0xC0000010";
                  Install(t);
                },
                {"diagnose", "silent"},
                1,
                "DeviceIoControl failed with error 1"},
        Failure{"ServiceManagerUnreadable",
                [](auto& t) {
                  fs::create_directories(t.root_);
                  WriteText(t.root_ / "Services", "not a folder");
                },
                {"diagnose", "silent"},
                1614,
                "Kestru driver is not installed."}),
    [](const auto& info) { return std::string(info.param.name); });

// What only root may do is done only over folders that root alone can
// change, and links planted there are replaced, never followed.
class RootToolTest : public ToolTest {
 public:
  void SetUp() override {
    ToolTest::SetUp();
    if (!testsupport::CanRunAsAnotherUser()) GTEST_SKIP() << "needs root";
    ::chmod(dir_.path().c_str(), 0755);
  }

  void UseRoot(const fs::path& root) {
    root_ = root;
    env_["TARNWELL_SYSTEM_ROOT"] = root.string();
  }

  void UseRealDriverHost() {
    fs::remove(tool_ / "Morvane.sys");
    LinkOrCopy(kBin / "Morvane.sys", tool_ / "Morvane.sys");
  }
};

struct FolderCase {
  const char* name;
  std::function<void(RootToolTest&)> arrange;
  int code;
  std::string text;
};

class RootFolderTest : public RootToolTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(RootFolderTest, IsUsedOnlyWhenRootAloneCanChangeIt) {
  GetParam().arrange(*this);
  const auto run = Run({"install", "silent"});
  EXPECT_EQ(run.code, GetParam().code) << run.output;
  EXPECT_THAT(run.output, HasSubstr(GetParam().text));
  EXPECT_EQ(fs::exists(root_ / "Services/Morvane/config"), GetParam().code == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, RootFolderTest,
    ::testing::Values(FolderCase{"RootOwnedSystemRoot",
                                 [](auto& t) {
                                   fs::create_directories(t.root_);
                                   ::chmod(t.root_.c_str(), 0755);
                                 },
                                 0, ""},
                      FolderCase{"SystemRootOfAnOrdinaryUser",
                                 [](auto& t) {
                                   fs::create_directories(t.root_);
                                   GiveToNobody(t.root_);
                                 },
                                 5, "belongs to user 65534"},
                      FolderCase{"SystemRootTheGroupMayChange",
                                 [](auto& t) {
                                   fs::create_directories(t.root_);
                                   ::chmod(t.root_.c_str(), 0775);
                                 },
                                 5, "others may change it"},
                      FolderCase{"SystemRootInAFolderOfAnOrdinaryUser",
                                 [](auto& t) {
                                   fs::create_directories(t.dir_.path() / "home");
                                   GiveToNobody(t.dir_.path() / "home");
                                   t.UseRoot(t.dir_.path() / "home/root");
                                 },
                                 5, "belongs to user 65534"},
                      FolderCase{"ToolFolderOfAnOrdinaryUser",
                                 [](auto& t) { GiveToNobody(t.tool_); }, 5,
                                 "belongs to user 65534"},
                      FolderCase{"ServiceRecordOfAnOrdinaryUser",
                                 [](auto& t) {
                                   ASSERT_EQ(t.Run({"diagnose", "silent"}).code, 1614);
                                   fs::create_directories(t.root_ / "Services/Morvane");
                                   GiveToNobody(t.root_ / "Services/Morvane");
                                 },
                                 5, "belongs to user 65534"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RootToolTest, LinksPlantedInTheSystemRootAreReplacedNotFollowed) {
  ASSERT_EQ(Run({"diagnose", "silent"}).code, 1614);  // makes the layout
  const fs::path outside = dir_.path() / "outside";
  WriteText(outside, "keep");
  fs::create_directories(root_ / "Services/Morvane");
  for (const fs::path& at : {DriverFile(), root_ / "Services/Morvane/config.new",
                             root_ / "Services/Morvane/status.new", root_ / "Logs/Morvane.log"}) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(outside, at);
  }
  const auto installed = Run({"install", "silent"});
  EXPECT_EQ(installed.code, 0) << installed.output;
  EXPECT_EQ(ReadText(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(DriverFile()));
  EXPECT_EQ(Run({"diagnose", "silent"}).code, 0);
}

// After an install as root, the administrator group may diagnose the driver;
// anyone else is told that they lack the right, not that it is broken.
TEST_F(RootToolTest, TheAdministratorGroupMayDiagnoseADriverRootInstalled) {
  if (!TARNWELL_HAS_DRIVER_HOST || !fs::exists(kBin / "Morvane.sys")) {
    GTEST_SKIP() << "the driver host is not built";
  }
  const auto admins = testing::SpareGroup();
  if (!admins) GTEST_SKIP() << "no group here to stand for the administrators";
  UseRealDriverHost();
  env_["TARNWELL_ADMIN_GROUP"] = admins->name;
  const auto installed = Run({"install", "silent"});
  ASSERT_EQ(installed.code, 0) << installed.output;
  const fs::path scratch = dir_.path() / "user";
  fs::create_directories(scratch);
  GiveToNobody(scratch);

  using testsupport::Identity;
  const auto member =
      RunAsUser({Identity::kNobody, Identity::kNobody, {admins->gid}}, scratch, {"diagnose"});
  EXPECT_EQ(member.code, 0) << member.output;
  EXPECT_THAT(member.output, HasSubstr("Kestru driver version 334 is working properly."));

  const auto other = RunAsUser({}, scratch, {"diagnose"});
  EXPECT_EQ(other.code, 5) << other.output;
  EXPECT_THAT(other.output, HasSubstr("this user may not open it"));
  EXPECT_THAT(other.output, ::testing::Not(HasSubstr("re-install")));
}

// The elevated copy runs as root and its caller as an ordinary user, who
// still learns the copy's full exit code. A stand-in pkexec hands the
// command to a helper that runs as root, as the real one would.
TEST_F(RootToolTest, AnElevatedCopyReportsItsFullCodeToTheUserWhoStartedIt) {
  const fs::path bin = dir_.path() / "bin";
  const fs::path exchange = dir_.path() / "exchange";
  fs::create_directories(bin);
  fs::create_directories(exchange);
  GiveToNobody(exchange);
  // Each side gives up after a minute, so that a failure cannot hang the test.
  const auto script = [&](std::string text) {
    for (std::size_t at; (at = text.find("@X")) != std::string::npos;) {
      text.replace(at, 2, exchange.string());
    }
    return text;
  };
  WriteText(bin / "pkexec", script(R"(#!/bin/sh
for a in "$@"; do printf '%s\n' "$a"; done > @X/request.new && mv @X/request.new @X/request
n=0
while [ ! -e @X/done ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done
exit $(cat @X/done 2>/dev/null || echo 1)
)"));
  WriteText(dir_.path() / "elevate", script(R"(#!/bin/sh
n=0
while [ ! -e @X/request ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done
set --
while IFS= read -r a; do set -- "$@" "$a"; done < @X/request
PKEXEC_UID=65534 "$@" > @X/output 2>&1
echo $? > @X/done.new && mv @X/done.new @X/done
)"));
  ::chmod((bin / "pkexec").c_str(), 0755);
  ::chmod((dir_.path() / "elevate").c_str(), 0755);
  testing::Spawned helper((dir_.path() / "elevate").string(), {}, env_,
                          (dir_.path() / "helper.out").string());

  const std::string tool = (tool_ / "tarnwell").string();
  const std::string root = root_.string();
  const auto answer = testsupport::RunAs({}, [&] {
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("TMPDIR", exchange.c_str(), 1);
    PkexecElevator elevator(tool, root);
    const auto code = elevator.Start({{"diagnose", "silent"}, true});
    return code ? std::to_string(*code) : "error " + std::to_string(code.error());
  });
  EXPECT_EQ(answer, "1614") << ReadText(exchange / "output");
}

// The launcher itself marks that it runs: while one is up (here one waiting
// for the single-instance guard that the test holds), the tool leaves the
// driver alone.
TEST_F(ToolTest, ARunningLauncherBlocksTheToolUntilItEnds) {
  ASSERT_EQ(Run({"install", "silent"}).code, 0);
  const pid_t host = HostPid();
  const fs::path bin = dir_.path() / "launcher";
  const fs::path runtime = dir_.path() / "run";
  fs::create_directories(bin);
  fs::create_directories(runtime, ec_);
  LinkOrCopy(KESTRU_BINARY, bin / "kestru");
  const std::string guid = "tarnwell-test-" + std::to_string(::getpid());
  WriteText(bin / "appsettings.json", R"({"App": {"InstanceGuid": ")" + guid + R"("}})");
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  auto guard = win::AcquireInstance(guid);
  ASSERT_TRUE(guard.Acquired && guard.Guard);

  std::map<std::string, std::string> env = env_;
  env["XDG_RUNTIME_DIR"] = runtime.string();
  for (const char* name :
       {"HOME", "TMPDIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    fs::create_directories(dir_.path() / "home" / name);
    env[name] = (dir_.path() / "home" / name).string();
  }
  testing::Spawned launcher((bin / "kestru").string(), {"--restarted"}, env,
                            (dir_.path() / "launcher.out").string());
  ASSERT_GT(launcher.pid(), 0);
  // A restarted launcher waits for the guard; meanwhile the tool must see it.
  Outcome blocked;
  EXPECT_TRUE(WaitFor([&] {
    blocked = Run({"diagnose", "silent"});
    return blocked.code != 0 || !Alive(launcher.pid());
  }));
  EXPECT_EQ(blocked.code, 1275) << blocked.output << ReadText(dir_.path() / "launcher.out");
  EXPECT_TRUE(Alive(host));
  launcher.Kill();
  EXPECT_EQ(Run({"diagnose", "silent"}).code, 0);
  ::unsetenv("XDG_RUNTIME_DIR");
}

class HeldDeviceTest : public ToolTest, public ::testing::WithParamInterface<const char*> {};

// However late a busy host refuses the second handle, it is the opening that fails.
TEST_P(HeldDeviceTest, DiagnoseWhileAnotherProgramHoldsTheDeviceFailsAtOpening) {
  env_["FAKE_DRIVER_REFUSAL_DELAY_MS"] = GetParam();
  ASSERT_EQ(Run({"install", "silent"}).code, 0);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string device = SimDevicePath(root_.string(), "Morvane");
  std::memcpy(addr.sun_path, device.c_str(), device.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto run = Run({"diagnose", "silent"});
  EXPECT_EQ(run.code, 32);
  EXPECT_THAT(run.output, HasSubstr("CreateFileW failed with error 32"));
  ::close(fd);
  EXPECT_TRUE(WaitFor([&] { return Run({"diagnose", "verysilent"}).code == 0; }));
}

INSTANTIATE_TEST_SUITE_P(RefusalDelays, HeldDeviceTest, ::testing::Values("0", "500"),
                         [](const auto& info) { return std::string("Ms") + info.param; });

}  // namespace
}  // namespace kestru::tarnwell
