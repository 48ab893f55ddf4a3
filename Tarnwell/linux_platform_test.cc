// The Linux layer against the real system: the simulated service manager
// starting a real driver host, its device socket, the version record read
// from a file, dlopen, and the pkexec hand-over with a stand-in pkexec.

#include "Tarnwell/linux_platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Tarnwell/coinstaller_abi.h"
#include "Tarnwell/operations.h"
#include "Tarnwell/service_sim.h"
#include "Tarnwell/settings.h"
#include "Tarnwell/testdata/test_support.h"
#include "Tarnwell/version_record.h"
#include "launcher/internal/win/instance.h"

namespace kestru::tarnwell {
namespace {

using testing::GiveToNobody;
using ::testing::HasSubstr;
using testing::ReadText;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteText;
namespace fs = std::filesystem;

const std::string kBin = TARNWELL_BIN_DIR;
const std::string kFakeDriver = kBin + "/tarnwell_fake_driver";

class SimulationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (dir_.path() / "root").string();
    ::unsetenv("FAKE_DRIVER_REPLY");
    ::unsetenv("FAKE_DRIVER_STATUS");
  }
  void TearDown() override {
    ::unsetenv("FAKE_DRIVER_REPLY");
    ::unsetenv("FAKE_DRIVER_STATUS");
    // No driver host outlives its test.
    const auto status = ReadText(fs::path(SimServiceFolder(root_, "Morvane")) / "status");
    const auto at = status.find("Pid=");
    if (at != std::string::npos) ::kill(std::stoi(status.substr(at + 4)), SIGKILL);
  }

  std::unique_ptr<ServiceManagerHandle> Manager(bool full = true) {
    auto manager = services_.Open(full);
    EXPECT_TRUE(manager);
    return manager ? std::move(*manager) : nullptr;
  }

  std::unique_ptr<ServiceHandle> CreateDriver(const std::string& binary) {
    auto created = Manager()->CreateService({.Name = "Morvane",
                                             .DisplayName = "Morvane",
                                             .BinaryPath = binary,
                                             .LoadOrderGroup = "Extended Base",
                                             .WantTag = true});
    EXPECT_TRUE(created);
    return created ? std::move(*created) : nullptr;
  }

  TempDir dir_;
  std::string root_;
  SimulatedServiceManager services_{""};
  LinuxMachine machine_{"", ""};

  void Bind() {
    services_ = SimulatedServiceManager(root_);
    machine_ = LinuxMachine(root_, "");
  }
};

TEST_F(SimulationTest, ANewRootHasARunningFilteringEngineAndReadAccessStaysReadOnly) {
  Bind();
  auto manager = Manager(false);
  auto bfe = manager->OpenService("BFE", ServiceAccess::kQueryStatus);
  ASSERT_TRUE(bfe);
  EXPECT_EQ((*bfe)->QueryRunning(), true);
  EXPECT_EQ((*bfe)->Stop(), std::unexpected(kErrorAccessDenied));
  EXPECT_EQ(manager->OpenService("BFE", ServiceAccess::kAll).error(), kErrorAccessDenied);
  EXPECT_EQ(manager->CreateService({.Name = "X"}).error(), kErrorAccessDenied);
  EXPECT_EQ(manager->OpenService("Morvane", ServiceAccess::kQueryStatus).error(),
            kErrorServiceDoesNotExist);
  EXPECT_EQ(manager->OpenService("../Services/BFE", ServiceAccess::kQueryStatus).error(),
            kErrorServiceDoesNotExist);

  auto all = Manager()->OpenService("BFE", ServiceAccess::kAll);
  ASSERT_TRUE(all);
  EXPECT_TRUE((*all)->Stop());
  EXPECT_EQ((*all)->QueryRunning(), false);
  EXPECT_EQ((*all)->Stop(), std::unexpected(kErrorServiceNotActive));
  EXPECT_TRUE((*all)->Start());
  EXPECT_EQ((*all)->Start(), std::unexpected(kErrorServiceAlreadyRunning));
}

TEST_F(SimulationTest, ADriverServiceRunsItsHostUntilStoppedAndIsDeletedOnceStopped) {
  Bind();
  auto driver = CreateDriver(kFakeDriver);
  ASSERT_TRUE(driver);
  EXPECT_EQ(Manager()->CreateService({.Name = "Morvane"}).error(), kErrorServiceExists);
  EXPECT_EQ(driver->QueryRunning(), false);
  ASSERT_TRUE(driver->Start());
  EXPECT_EQ(driver->QueryRunning(), true);
  EXPECT_EQ(driver->Start(), std::unexpected(kErrorServiceAlreadyRunning));

  // One open handle at a time.
  auto first = machine_.OpenDevice(kDevicePath);
  ASSERT_TRUE(first);
  EXPECT_EQ(machine_.OpenDevice(kDevicePath).error(), kErrorSharingViolation);
  EXPECT_EQ((*first)->Control(kIoctlEngineGetVersion, {}, 4), std::string("\x4e\x01\0\0", 4));
  first->reset();

  // Deleting a running service waits for its stop.
  ASSERT_TRUE(driver->Delete());
  EXPECT_EQ(driver->Delete(), std::unexpected(kErrorServiceMarkedForDelete));
  EXPECT_EQ(Manager()->CreateService({.Name = "Morvane"}).error(), kErrorServiceMarkedForDelete);
  ASSERT_TRUE(driver->Stop());
  EXPECT_TRUE(WaitFor([&] { return driver->QueryRunning() != true; }));
  EXPECT_EQ(Manager()->OpenService("Morvane", ServiceAccess::kQueryStatus).error(),
            kErrorServiceDoesNotExist);
  EXPECT_EQ(machine_.OpenDevice(kDevicePath).error(), kErrorFileNotFound);
}

TEST_F(SimulationTest, ADriverThatCannotStartReportsWhy) {
  Bind();
  const std::string quits = (dir_.path() / "quits").string();
  WriteText(quits, "#!/bin/sh\nexit 3\n");
  ::chmod(quits.c_str(), 0755);
  struct Case {
    std::string binary;
    Code code;
  };
  // The service runs the file its record names, never what a link there
  // points to.
  const std::string linked = (dir_.path() / "linked").string();
  fs::create_symlink(kFakeDriver, linked);
  for (const auto& c : {Case{(dir_.path() / "absent").string(), kErrorFileNotFound},
                        Case{quits, kErrorGenFailure}, Case{linked, kErrorAccessDenied}}) {
    auto driver = CreateDriver(c.binary);
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->Start(), std::unexpected(c.code)) << c.binary;
    EXPECT_EQ(driver->QueryRunning(), false);
    ASSERT_TRUE(driver->Delete());
  }
  // A disabled service is not started.
  WriteText(fs::path(SimServiceFolder(root_, "BFE")) / "config", "Type=0x20\nStart=4\n");
  WriteText(fs::path(SimServiceFolder(root_, "BFE")) / "status", "State=stopped\n");
  auto bfe = Manager()->OpenService("BFE", ServiceAccess::kAll);
  EXPECT_EQ((*bfe)->Start(), std::unexpected(kErrorServiceDisabled));
}

TEST_F(SimulationTest, AHostThatDiedIsSeenAsStopped) {
  Bind();
  auto driver = CreateDriver(kFakeDriver);
  ASSERT_TRUE(driver->Start());
  const auto status = ReadText(fs::path(SimServiceFolder(root_, "Morvane")) / "status");
  ::kill(std::stoi(status.substr(status.find("Pid=") + 4)), SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return driver->QueryRunning() == false; }));
  EXPECT_EQ(driver->Stop(), std::unexpected(kErrorServiceNotActive));
  ASSERT_TRUE(driver->Start());  // and can be started again
  EXPECT_EQ(driver->QueryRunning(), true);
}

// Records and the driver copy go to new files renamed into place, so a link
// planted where they go is replaced, and what it points to stays as it was.
TEST_F(SimulationTest, RecordsAndTheDriverCopyReplaceAPlantedLinkInsteadOfWritingThroughIt) {
  Bind();
  ASSERT_TRUE(Manager());
  const fs::path outside = dir_.path() / "outside";
  WriteText(outside, "keep");
  const fs::path service = SimServiceFolder(root_, "Morvane");
  fs::create_directories(service);
  for (const char* name : {"config.new", "status.new"}) fs::create_symlink(outside, service / name);
  const fs::path logs = fs::path(root_) / "Logs";
  fs::create_directories(logs);
  fs::create_symlink(outside, logs / "Morvane.log");
  auto driver = CreateDriver(kFakeDriver);
  ASSERT_TRUE(driver);
  ASSERT_TRUE(driver->Start());
  EXPECT_EQ(driver->QueryRunning(), true);
  EXPECT_THAT(ReadText(service / "config"), HasSubstr("BinaryPath=" + kFakeDriver));

  const fs::path target = fs::path(SimSystemFolder(root_)) / "Drivers" / "Morvane.sys";
  fs::create_symlink(outside, target);
  const fs::path source = dir_.path() / "source";
  WriteText(source, "driver bytes");
  ASSERT_TRUE(machine_.CopyFile(source.string(), target.string()));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(ReadText(target), "driver bytes");
  EXPECT_EQ(ReadText(outside), "keep");

  // Nor is a record read through a link.
  fs::remove(service / "config");
  fs::create_symlink(outside, service / "config");
  EXPECT_EQ(Manager()->OpenService("Morvane", ServiceAccess::kQueryStatus).error(),
            kErrorServiceDoesNotExist);
  EXPECT_EQ(ReadText(outside), "keep");
}

struct DeviceAnswer {
  const char* name;
  const char* reply;
  const char* status;
  Result<std::string> want;
};

class DeviceAnswerTest : public SimulationTest,
                         public ::testing::WithParamInterface<DeviceAnswer> {};

TEST_P(DeviceAnswerTest, ComesBackAsBytesOrAnErrorCode) {
  Bind();
  ::setenv("FAKE_DRIVER_REPLY", GetParam().reply, 1);
  ::setenv("FAKE_DRIVER_STATUS", GetParam().status, 1);
  auto driver = CreateDriver(kFakeDriver);
  ASSERT_TRUE(driver->Start());
  auto device = machine_.OpenDevice(kDevicePath);
  ASSERT_TRUE(device);
  EXPECT_EQ((*device)->Control(kIoctlEngineGetVersion, {}, 4), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DeviceAnswerTest,
    ::testing::Values(
        DeviceAnswer{"Version", "4e010000", "0", std::string("\x4e\x01\0\0", 4)},
        DeviceAnswer{"TooLong", "0102030405060708", "0", std::string("\1\2\3\4\5\6\7\x8", 8)},
        DeviceAnswer{"Empty", "", "0", std::string()},
        DeviceAnswer{"InvalidRequest", "", "0xC0000010", std::unexpected(1)},
        DeviceAnswer{"TooSmall", "", "0xC0000023", std::unexpected(kErrorInsufficientBuffer)},
        DeviceAnswer{"Unknown", "", "0xC0001234", std::unexpected(kErrorGenFailure)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulationTest, VersionRecordIsReadFromTheFileEnd) {
  Bind();
  const std::string stamped = (dir_.path() / "Morvane.sys").string();
  WriteText(stamped, std::string(5000, 'E') +
                         EncodeVersionRecord({{std::string(kFileDescriptionKey), "x64 Win8"}}));
  const auto size = machine_.VersionInfoSize(stamped);
  ASSERT_TRUE(size);
  const auto block = machine_.VersionInfo(stamped, *size);
  ASSERT_TRUE(block);
  EXPECT_EQ(QueryVersionValue(*block, kFileDescriptionKey), "x64 Win8");

  const std::string plain = (dir_.path() / "plain").string();
  WriteText(plain, std::string(100, 'E'));
  EXPECT_EQ(machine_.VersionInfoSize(plain), std::unexpected(kErrorResourceTypeNotFound));
  EXPECT_EQ(machine_.VersionInfoSize((dir_.path() / "none").string()),
            std::unexpected(kErrorFileNotFound));
  const std::string lying = (dir_.path() / "lying").string();
  WriteText(lying, std::string("\xff\xff\xff\x7f", 4) + std::string(kVersionMagic));
  EXPECT_EQ(machine_.VersionInfoSize(lying), std::unexpected(kErrorInvalidData));
  EXPECT_EQ(machine_.VersionInfoSize(dir_.path().string()), std::unexpected(kErrorAccessDenied));
}

TEST_F(SimulationTest, CoInstallerLibrariesLoadWithTheirEntryPoints) {
  DlLibraryLoader loader;
  auto shipped = loader.Load(kBin + "/WdfCoinstaller01009.dll");
  ASSERT_TRUE(shipped);
  for (const char* name :
       {kPreDeviceInstallEx, kPostDeviceInstall, kPreDeviceRemove, kPostDeviceRemove}) {
    EXPECT_TRUE((*shipped)->Lookup(name)) << name;
  }
  const auto pre =
      reinterpret_cast<WdfPreDeviceInstallExFn>(*(*shipped)->Lookup(kPreDeviceInstallEx));
  const WdfCoInstallOptions options{8, 0};
  EXPECT_EQ(pre("x.inf", "Morvane.NT.Wdf", &options), 0u);
  EXPECT_EQ(pre("x.inf", "Morvane.NT.Wdf", nullptr), 87u);

  auto lacking = loader.Load(std::string(TARNWELL_TEST_LIBS) + "/lacking/WdfCoinstaller01009.dll");
  ASSERT_TRUE(lacking);
  EXPECT_EQ((*lacking)->Lookup(kPostDeviceInstall), std::unexpected(kErrorProcNotFound));
  EXPECT_EQ(loader.Load((dir_.path() / "none.dll").string()).error(), kErrorModNotFound);
  const std::string text = (dir_.path() / "text.dll").string();
  WriteText(text, "not a library");
  EXPECT_EQ(loader.Load(text).error(), 193);
  // A link to a library is not loaded.
  const std::string linked = (dir_.path() / "linked.dll").string();
  fs::create_symlink(kBin + "/WdfCoinstaller01009.dll", linked);
  EXPECT_EQ(loader.Load(linked).error(), kErrorAccessDenied);
}

TEST_F(SimulationTest, RunningMutexIsSeenThroughTheNamedObjectLayer) {
  Bind();
  const fs::path global = dir_.path() / "global";
  fs::create_directory(global);
  ::setenv(std::string(win::kGlobalNamespaceEnv).c_str(), global.c_str(), 1);
  EXPECT_EQ(machine_.OpenMutex(kRunningMutex), MutexProbe::kNotFound);
  auto held = win::CreateNamedMutex(kRunningMutex);
  ASSERT_TRUE(held);
  EXPECT_EQ(machine_.OpenMutex(kRunningMutex), MutexProbe::kExists);
  held->Release();
  EXPECT_EQ(machine_.OpenMutex(kRunningMutex), MutexProbe::kNotFound);
  ::unsetenv(std::string(win::kGlobalNamespaceEnv).c_str());
}

TEST(LinuxMachine, NativeBuildIsNeverEmulatedAndRootIsAnAdministrator) {
  LinuxMachine machine("/nonexistent", "");
  EXPECT_FALSE(machine.RunsUnderEmulation());
  if (::geteuid() == 0) {
    EXPECT_EQ(machine.IsAdministrator(), true);
  }
  EXPECT_EQ(machine.Version().Major, 10u);
}

// Root counts through its uid; anyone else only through the group.
TEST(LinuxMachine, AnOrdinaryUserIsAnAdministratorOnlyThroughTheGroup) {
  if (!testsupport::CanRunAsAnotherUser()) GTEST_SKIP() << "needs root to run as other users";
  const auto admins = testing::SpareGroup();
  if (!admins) GTEST_SKIP() << "no group here to stand for the administrators";
  using testsupport::Identity;
  struct Case {
    const char* name;
    Identity who;
    std::string adminGroup;
    std::string want;
  };
  const Case cases[] = {
      {"Member", {Identity::kNobody, Identity::kNobody, {admins->gid}}, admins->name, "yes"},
      {"MemberByItsOwnGroup", {Identity::kNobody, admins->gid, {}}, admins->name, "yes"},
      {"NotAMember", {}, admins->name, "no"},
      {"NoGroupNamed", {Identity::kNobody, Identity::kNobody, {admins->gid}}, "", "no"},
      {"GroupMissing",
       {Identity::kNobody, Identity::kNobody, {admins->gid}},
       "no-such-group-x",
       "no"},
      {"Root", {0, 0, {}}, admins->name, "yes"},
  };
  for (const Case& c : cases) {
    const auto answer = testsupport::RunAs(c.who, [&] {
      LinuxMachine machine("/nonexistent", c.adminGroup);
      const auto admin = machine.IsAdministrator();
      return std::string(!admin ? "error" : *admin ? "yes" : "no");
    });
    EXPECT_EQ(answer, c.want) << c.name;
  }
}

TEST(Settings, OptionsAreTakenOutBeforeTheWordsAreSearched) {
  const auto s =
      ParseSettings({"/opt/ install/tarnwell", "--system-root", "/tmp/ uninstall", "diagnose",
                     "--admin-group=wheel", "--exit-code-file", "/tmp/c", "silent"});
  EXPECT_EQ(s.systemRoot, "/tmp/ uninstall");
  EXPECT_EQ(s.adminGroup, "wheel");
  EXPECT_EQ(s.exitCodeFile, "/tmp/c");
  EXPECT_EQ(s.commandLine, "/opt/ install/tarnwell diagnose silent");

  ::setenv("TARNWELL_SYSTEM_ROOT", "/srv/sim", 1);
  ::setenv("XDG_DATA_HOME", "/home/u/.data", 1);
  EXPECT_EQ(ParseSettings({"tarnwell"}).systemRoot, "/srv/sim");
  ::unsetenv("TARNWELL_SYSTEM_ROOT");
  EXPECT_EQ(ParseSettings({"tarnwell"}).systemRoot, "/home/u/.data/kestru-system");
  EXPECT_EQ(ParseSettings({"tarnwell"}).adminGroup, "sudo");
  // A trailing option without its value is a word like any other.
  EXPECT_EQ(ParseSettings({"tarnwell", "--system-root"}).commandLine, "tarnwell --system-root");
}

TEST(Settings, ExitCodeFileIsNeverWrittenThroughSomethingInItsPlace) {
  TempDir dir;
  const auto path = (dir.path() / "code").string();
  EXPECT_TRUE(WriteExitCode(path, 1275));
  EXPECT_EQ(ReadText(path), "1275\n");
  EXPECT_FALSE(WriteExitCode(path, 0));  // exists already
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
  EXPECT_FALSE(WriteExitCode((dir.path() / "link").string(), 0));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

// Run as root for a caller that pkexec names, the tool writes its code only
// into the empty file the caller made for it: one the caller owns and can
// read, never a new one or one of someone else's.
TEST(Settings, AnElevatedRunWritesItsCodeIntoTheCallersOwnFile) {
  if (!testsupport::CanRunAsAnotherUser()) GTEST_SKIP() << "needs root to act for another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path mine = dir.path() / "caller";
  fs::create_directory(mine);
  GiveToNobody(mine);
  const testsupport::Identity caller;
  const auto makeEmpty = [](const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    return fd >= 0 && ::close(fd) == 0;
  };
  ASSERT_EQ(testsupport::RunAs(
                caller, [&] { return std::string(makeEmpty(mine / "code") ? "made" : "failed"); }),
            "made");
  ASSERT_TRUE(makeEmpty(mine / "roots"));
  fs::create_symlink(mine / "code", mine / "link");
  ::lchown((mine / "link").c_str(), caller.uid, caller.gid);

  ::setenv("PKEXEC_UID", "65534", 1);
  EXPECT_TRUE(WriteExitCode((mine / "code").string(), 1275));
  EXPECT_FALSE(WriteExitCode((mine / "roots").string(), 1));
  EXPECT_FALSE(WriteExitCode((mine / "link").string(), 2));
  EXPECT_FALSE(WriteExitCode((mine / "new").string(), 3));
  EXPECT_FALSE(WriteExitCode((mine / "code").string(), 4));  // no longer empty
  ::unsetenv("PKEXEC_UID");

  EXPECT_FALSE(fs::exists(mine / "new"));
  EXPECT_EQ(ReadText(mine / "roots"), "");
  EXPECT_EQ(testsupport::RunAs(caller, [&] { return ReadText(mine / "code"); }), "1275\n");
}

// A stand-in pkexec on PATH that logs its arguments and then runs them, or
// refuses as a dismissed prompt does.
class ElevatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.path() / "bin";
    fs::create_directory(bin_);
    oldPath_ = std::getenv("PATH");
    ::setenv("PATH", bin_.c_str(), 1);
    // The tool stand-in reports the code that TOOL_CODE names.
    tool_ = (dir_.path() / "tool").string();
    WriteText(tool_,
              "#!/bin/sh\nwhile [ $# -gt 0 ]; do\n  if [ \"$1\" = --exit-code-file ]; then echo "
              "$TOOL_CODE > \"$2\"; fi\n  shift\ndone\nexit 7\n");
    ::chmod(tool_.c_str(), 0755);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  void Pkexec(const std::string& body) {
    const auto path = bin_ / "pkexec";
    WriteText(path, "#!/bin/sh\necho \"$@\" > " + (dir_.path() / "args").string() + "\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  std::string Args() const { return ReadText(dir_.path() / "args"); }

  TempDir dir_;
  fs::path bin_;
  std::string oldPath_;
  std::string tool_;
};

TEST_F(ElevatorTest, WaitsForTheCopyAndReturnsItsFullExitCode) {
  Pkexec("exec \"$@\"\n");
  ::setenv("TOOL_CODE", "1275", 1);
  PkexecElevator elevator(tool_, "/srv/root");
  EXPECT_EQ(elevator.Start({{"uninstall", "verysilent"}, true}), 1275);
  EXPECT_THAT(Args(), ::testing::MatchesRegex(tool_ + " --system-root /srv/root --exit-code-file "
                                                      "/.*/exit-code uninstall verysilent\n"));
  // Interactively the hand-over itself is the result.
  EXPECT_EQ(elevator.Start({{"install"}, false}), 0);
  // pkexec clears the environment, so the administrator group goes along
  // on the command line.
  PkexecElevator withGroup(tool_, "/srv/root", "wheel");
  EXPECT_EQ(withGroup.Start({{"install", "silent"}, true}), 1275);
  EXPECT_THAT(Args(),
              ::testing::MatchesRegex(tool_ + " --system-root /srv/root --admin-group wheel "
                                              "--exit-code-file /.*/exit-code install silent\n"));
  ::unsetenv("TOOL_CODE");
}

TEST_F(ElevatorTest, ARefusalOrNoPkexecIsAnError) {
  PkexecElevator elevator(tool_, "/srv/root");
  EXPECT_EQ(elevator.Start({{"install"}, true}), std::unexpected(kErrorFileNotFound));
  for (const char* code : {"126", "127"}) {
    Pkexec(std::string("exit ") + code + "\n");
    EXPECT_EQ(elevator.Start({{"install", "silent"}, true}), std::unexpected(kErrorCancelled));
  }
  // The copy ran but reported nothing (it crashed).
  Pkexec("exit 134\n");
  EXPECT_EQ(elevator.Start({{"install"}, true}), std::unexpected(kCodeUnknownFailure));
}

}  // namespace
}  // namespace kestru::tarnwell
