#include "Tarnwell/operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "Tarnwell/fake_platform.h"

namespace kestru::tarnwell {
namespace {

using ::testing::ElementsAre;
using testing::FakeLibraries;
using testing::FakeMachine;
using testing::FakeServices;
using ::testing::HasSubstr;

constexpr const char* kToolFolder = "C:\\Program Files\\Kestru\\";
constexpr const char* kSource = "C:\\Program Files\\Kestru\\Morvane.sys";
constexpr const char* kTarget = "C:\\WINDOWS\\system32\\Drivers\\Morvane.sys";

class OperationsTest : public ::testing::Test {
 protected:
  OperationsTest() {
    services.Services["BFE"].Running = true;
    machine.Files[kSource] = "Morvane network engine driver x64 Win8";
  }

  Operations& ops(bool is64 = true) {
    if (!ops_) ops_.emplace(services, libraries, machine, is64);
    return *ops_;
  }

  void Installed(bool running) {
    services.Services["Morvane"].Running = running;
    machine.Files[kTarget] = machine.Files[kSource];
  }

  FakeServices services;
  FakeLibraries libraries;
  FakeMachine machine;

 private:
  std::optional<Operations> ops_;
};

TEST_F(OperationsTest, PathsFollowTheToolAndTheSystemFolder) {
  const ToolPaths& p = ops().Paths();
  EXPECT_EQ(p.ToolFolder, kToolFolder);
  EXPECT_EQ(p.SourceDriverFile, kSource);
  EXPECT_EQ(p.TargetDriverFile, kTarget);
  EXPECT_EQ(p.InfFile, "C:\\Program Files\\Kestru\\Morvane.inf");
  EXPECT_EQ(p.WdfSection, "Morvane.NT.Wdf");

  FakeMachine unusual;
  unusual.Module.reset();
  unusual.SystemFolder = "C:\\" + std::string(kMaxSystemFolder, 'x');
  EXPECT_EQ(ComputePaths(unusual).ToolFolder, "");
  EXPECT_EQ(ComputePaths(unusual).SourceDriverFile, "Morvane.sys");
  EXPECT_EQ(ComputePaths(unusual).TargetDriverFile, "C:\\Windows\\System32\\Drivers\\Morvane.sys");
  unusual.SystemFolder.reset();
  EXPECT_EQ(ComputePaths(unusual).TargetDriverFile, "C:\\Windows\\System32\\Drivers\\Morvane.sys");
  unusual.SystemFolder = std::string(kMaxSystemFolder, 'y');  // at the limit: still used
  EXPECT_EQ(ComputePaths(unusual).TargetDriverFile,
            std::string(kMaxSystemFolder, 'y') + "\\Drivers\\Morvane.sys");
}

TEST_F(OperationsTest, InstallCopiesCreatesAndStartsTheDriverInOrder) {
  EXPECT_EQ(ops().InstallDriver(), kSuccess);
  EXPECT_EQ(ops().ErrorText(), "");
  EXPECT_THAT(services.Calls,
              ElementsAre("open full", "query BFE", "create Morvane", "start Morvane"));
  EXPECT_THAT(
      libraries.Calls,
      ElementsAre(std::string("load ") + kToolFolder + "WdfCoinstaller01009.dll",
                  "WdfPreDeviceInstallEx C:\\Program Files\\Kestru\\Morvane.inf Morvane.NT.Wdf",
                  "WdfPostDeviceInstall C:\\Program Files\\Kestru\\Morvane.inf Morvane.NT.Wdf"));
  EXPECT_THAT(machine.Calls, ElementsAre(std::string("copy ") + kSource + " " + kTarget));
  const ServiceConfig want{.Name = "Morvane",
                           .DisplayName = "Morvane",
                           .Type = kServiceKernelDriver,
                           .StartType = kServiceAutoStart,
                           .ErrorControl = kServiceErrorNormal,
                           .BinaryPath = kTarget,
                           .LoadOrderGroup = "Extended Base",
                           .WantTag = true};
  EXPECT_EQ(services.Services["Morvane"].Config, want);
  EXPECT_TRUE(services.Services["Morvane"].Running);
  EXPECT_TRUE(machine.Sleeps.empty());
}

TEST_F(OperationsTest, InstallStartsAStoppedFilteringEngineOnceAndWaitsForIt) {
  services.Services["BFE"].Running = false;
  EXPECT_EQ(ops().InstallDriver(), kSuccess);
  EXPECT_EQ(services.Services["BFE"].Starts, 1);
  EXPECT_THAT(machine.Sleeps, ElementsAre(1000u));
}

struct InstallFailure {
  const char* name;
  std::function<void(FakeServices&, FakeLibraries&, FakeMachine&)> arrange;
  Code code;
  std::string text;
  bool is64 = true;
};

class InstallFailureTest : public OperationsTest,
                           public ::testing::WithParamInterface<InstallFailure> {};

TEST_P(InstallFailureTest, StopsWithTheStepsCodeAndText) {
  const auto& c = GetParam();
  c.arrange(services, libraries, machine);
  EXPECT_EQ(ops(c.is64).InstallDriver(), c.code);
  EXPECT_EQ(ops().ErrorText(), c.text);
}

const std::string kAdvice = std::string(". Please make sure that ");

INSTANTIATE_TEST_SUITE_P(
    Branches, InstallFailureTest,
    ::testing::Values(
        InstallFailure{"NoServiceManager", [](auto& s, auto&, auto&) { s.OpenError = 5; }, 5,
                       "OpenSCManager failed with error 5"},
        InstallFailure{"CoInstallerMissing", [](auto&, auto& l, auto&) { l.LoadError = 126; }, 126,
                       "LoadLibrary failed with error 126" + kAdvice +
                           "WdfCoinstaller01009.dll file is in " + kToolFolder},
        InstallFailure{"CoInstallerUnloadable", [](auto&, auto& l, auto&) { l.LoadError = 193; },
                       193, "LoadLibrary failed with error 193"},
        InstallFailure{"LacksPreInstall",
                       [](auto&, auto& l, auto&) { l.Missing.insert("WdfPreDeviceInstallEx"); },
                       127, "GetProcAddress(WdfPreDeviceInstallEx) failed with error 127"},
        InstallFailure{"LacksPostInstall",
                       [](auto&, auto& l, auto&) { l.Missing.insert("WdfPostDeviceInstall"); }, 127,
                       "GetProcAddress(WdfPostDeviceInstall) failed with error 127"},
        InstallFailure{"LacksPreRemove",
                       [](auto&, auto& l, auto&) { l.Missing.insert("WdfPreDeviceRemove"); }, 127,
                       "GetProcAddress(WdfPreDeviceRemove) failed with error 127"},
        InstallFailure{"LacksPostRemove",
                       [](auto&, auto& l, auto&) { l.Missing.insert("WdfPostDeviceRemove"); }, 127,
                       "GetProcAddress(WdfPostDeviceRemove) failed with error 127"},
        InstallFailure{"FilteringEngineNeverRuns",
                       [](auto& s, auto&, auto&) {
                         s.Services["BFE"].Running = false;
                         s.Services["BFE"].StartError = 1058;
                       },
                       5002, "System BFE service is not running"},
        InstallFailure{"FilteringEngineMissing",
                       [](auto& s, auto&, auto&) { s.Services.erase("BFE"); }, 5002,
                       "System BFE service is not running"},
        InstallFailure{"DriverFileMissing", [](auto&, auto&, auto& m) { m.Files.erase(kSource); },
                       2,
                       "GetFileVersionInfoSize failed with error 2" + kAdvice +
                           "Morvane.sys file is in " + kToolFolder},
        InstallFailure{"DriverFileWithoutRecord",
                       [](auto&, auto&, auto& m) { m.Files[kSource] = std::nullopt; }, 1813,
                       "GetFileVersionInfoSize failed with error 1813"},
        InstallFailure{"RecordTooLarge",
                       [](auto&, auto&, auto& m) { m.VersionSizeOverride = 1'000'001; }, -1,
                       "GetFileVersionInfoSize failed with error 0"},
        InstallFailure{"RecordUnreadable", [](auto&, auto&, auto& m) { m.InfoError = 13; }, 13,
                       "GetFileVersionInfo failed with error 13"},
        InstallFailure{"RecordWithoutDescription",
                       [](auto&, auto&, auto& m) { m.Files[kSource] = ""; }, 1813,
                       "VerQueryValue failed with error 1813"},
        InstallFailure{"WideDriverForNarrowTool", [](auto&, auto&, auto&) {}, 50,
                       "Incorrect version of Morvane. It must be 32-bit build.", false},
        InstallFailure{"NarrowDriverForWideTool",
                       [](auto&, auto&, auto& m) { m.Files[kSource] = "Morvane Win8"; }, 50,
                       "Incorrect version of Morvane. It must be 64-bit build."},
        InstallFailure{"OldBuildOnNewSystem",
                       [](auto&, auto&, auto& m) { m.Files[kSource] = "Morvane x64"; }, 50,
                       "Incorrect version of Morvane. It must be Windows 8 build."},
        InstallFailure{"NewBuildOnOldSystem", [](auto&, auto&, auto& m) { m.Os = {6, 1}; }, 50,
                       "Incorrect version of Morvane. It must be Windows 7 build."},
        InstallFailure{
            "CopyRefused", [](auto&, auto&, auto& m) { m.CopyError = 5; }, 5,
            std::string("CopyFile (") + kSource + ", " + kTarget + ") failed with error 5"},
        InstallFailure{"PreInstallWantsReboot",
                       [](auto&, auto& l, auto&) { l.Answers["WdfPreDeviceInstallEx"] = 3010; },
                       3010,
                       "WdfPreDeviceInstallEx failed with error 3010. Please reboot your computer "
                       "to fix this error."},
        InstallFailure{"PreInstallFails",
                       [](auto&, auto& l, auto&) { l.Answers["WdfPreDeviceInstallEx"] = 5; }, 5,
                       "WdfPreDeviceInstallEx failed with error 5"},
        InstallFailure{"ServiceLeftBehind", [](auto& s, auto&, auto&) { s.CreateError = 1073; },
                       1073, "CreateService failed with error 1073"},
        InstallFailure{"PostInstallFails",
                       [](auto&, auto& l, auto&) { l.Answers["WdfPostDeviceInstall"] = 3010; },
                       3010, "WdfPostDeviceInstall failed with error 3010"},
        InstallFailure{"DriverDoesNotStart",
                       [](auto& s, auto&, auto&) { s.NewServiceStartError = 2; }, 2,
                       "StartService(Morvane) failed with error 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OperationsTest, InstallCountsAnAlreadyRunningDriverAsStarted) {
  services.Services["BFE"].Running = true;
  ASSERT_EQ(ops().InstallDriver(), kSuccess);
  EXPECT_EQ(ops().ServiceCommand("Morvane", 2), 0);
  EXPECT_EQ(ops().ErrorText(), "");
}

TEST_F(OperationsTest, FilteringEngineWaitGivesUpAfterTenAttempts) {
  services.Services["BFE"].Running = false;
  services.Services["BFE"].StartKeepsStopped = true;
  EXPECT_EQ(ops().InstallDriver(), kCodeFilteringEngineDown);
  EXPECT_EQ(services.Services["BFE"].Starts, 1);
  EXPECT_EQ(machine.Sleeps, std::vector<std::uint32_t>(10, 1000));
  // Nothing was copied or created.
  EXPECT_TRUE(machine.Calls.empty());
  EXPECT_FALSE(services.Has("Morvane"));
}

TEST_F(OperationsTest, WrongBuildIsRefusedBeforeAnythingIsCopied) {
  machine.Files[kSource] = "Morvane x64 Win8";
  EXPECT_EQ(ops(/*is64=*/false).InstallDriver(), kCodeWrongBuild);
  EXPECT_TRUE(machine.Calls.empty());
  EXPECT_FALSE(services.Has("Morvane"));
}

TEST_F(OperationsTest, DiagnoseAsksTheDeviceForItsVersion) {
  Installed(true);
  const auto d = ops().DiagnoseDriver();
  EXPECT_EQ(d.code, kSuccess);
  EXPECT_EQ(d.version, 334u);
  EXPECT_THAT(machine.Calls,
              ElementsAre("mutex Global\\KestruRunning", "open device \\\\.\\Morvane",
                          "control 1179652 in 0 out 4", "close device"));
  EXPECT_THAT(services.Calls, ElementsAre("open read", "query BFE", "query Morvane"));
}

struct DiagnoseFailure {
  const char* name;
  std::function<void(FakeServices&, FakeMachine&)> arrange;
  Code code;
  std::string text;
};

class DiagnoseFailureTest : public OperationsTest,
                            public ::testing::WithParamInterface<DiagnoseFailure> {};

TEST_P(DiagnoseFailureTest, StopsWithTheStepsCodeAndText) {
  Installed(true);
  GetParam().arrange(services, machine);
  const auto d = ops().DiagnoseDriver();
  EXPECT_EQ(d.code, GetParam().code);
  EXPECT_EQ(d.version, 0u);
  EXPECT_EQ(ops().ErrorText(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Branches, DiagnoseFailureTest,
    ::testing::Values(
        DiagnoseFailure{"KestruRunning", [](auto&, auto& m) { m.Mutex = MutexProbe::kExists; }, 101,
                        "Cannot diagnose while Kestru is running."},
        DiagnoseFailure{"MutexUnknown", [](auto&, auto& m) { m.Mutex = std::unexpected(5); }, 101,
                        "Cannot diagnose while Kestru is running."},
        DiagnoseFailure{"NoServiceManager", [](auto& s, auto&) { s.OpenError = 5; }, 5,
                        "OpenSCManager failed with error 5"},
        DiagnoseFailure{"FilteringEngineStopped",
                        [](auto& s, auto&) { s.Services["BFE"].Running = false; }, 5002,
                        "System BFE service is not running"},
        DiagnoseFailure{"FilteringEngineMissing", [](auto& s, auto&) { s.Services.erase("BFE"); },
                        1060, "OpenService failed with error 1060"},
        DiagnoseFailure{"FilteringEngineUnreadable",
                        [](auto& s, auto&) { s.Services["BFE"].QueryError = 6; }, 6,
                        "QueryServiceStatus failed with error 6"},
        DiagnoseFailure{"DriverStopped",
                        [](auto& s, auto&) { s.Services["Morvane"].Running = false; }, 1172,
                        "Kestru driver service is not running"},
        DiagnoseFailure{"DeviceHeldByAnother", [](auto&, auto& m) { m.DeviceOpenError = 32; }, 32,
                        "CreateFileW failed with error 32"},
        DiagnoseFailure{"DeviceRefusesRequest", [](auto&, auto& m) { m.DeviceControlError = 1; }, 1,
                        "DeviceIoControl failed with error 1"},
        DiagnoseFailure{"ShortAnswer", [](auto&, auto& m) { m.DeviceReply = "ab"; }, 1462,
                        "Could not get driver version number"},
        DiagnoseFailure{"LongAnswer", [](auto&, auto& m) { m.DeviceReply = "abcdefgh"; }, 1462,
                        "Could not get driver version number"},
        DiagnoseFailure{"EmptyAnswer", [](auto&, auto& m) { m.DeviceReply = ""; }, 1462,
                        "Could not get driver version number"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OperationsTest, DiagnoseWhileKestruRunsTouchesNothing) {
  Installed(true);
  machine.Mutex = MutexProbe::kExists;
  EXPECT_EQ(ops().DiagnoseDriver().code, kCodeRunningDuringDiagnose);
  EXPECT_TRUE(services.Calls.empty());
  EXPECT_THAT(machine.Calls, ElementsAre("mutex Global\\KestruRunning"));
}

TEST_F(OperationsTest, DeviceIsClosedAfterAFailedRequest) {
  Installed(true);
  machine.DeviceControlError = 1;
  ops().DiagnoseDriver();
  EXPECT_EQ(machine.Calls.back(), "close device");
}

TEST_F(OperationsTest, UninstallStopsWaitsRemovesAndDeletesTheFile) {
  Installed(true);
  services.Services["Morvane"].QueriesUntilStopped = 2;
  EXPECT_EQ(ops().UninstallDriver(), kSuccess);
  EXPECT_EQ(ops().ErrorText(), "");
  EXPECT_THAT(services.Calls,
              ElementsAre("open full", "query Morvane", "stop Morvane", "query Morvane",
                          "query Morvane", "query Morvane", "delete Morvane"));
  EXPECT_EQ(machine.Sleeps, std::vector<std::uint32_t>(3, 1000));
  EXPECT_THAT(libraries.Calls[1], HasSubstr("WdfPreDeviceRemove"));
  EXPECT_THAT(libraries.Calls[2], HasSubstr("WdfPostDeviceRemove"));
  EXPECT_FALSE(services.Has("Morvane"));
  EXPECT_FALSE(machine.Files.contains(kTarget));
}

TEST_F(OperationsTest, UninstallOfAStoppedDriverGoesStraightToRemoval) {
  Installed(false);
  EXPECT_EQ(ops().UninstallDriver(), kSuccess);
  EXPECT_THAT(services.Calls, ElementsAre("open full", "query Morvane", "delete Morvane"));
  EXPECT_TRUE(machine.Sleeps.empty());
}

TEST_F(OperationsTest, UninstallRemovesEvenWhenStoppingFails) {
  Installed(true);
  services.Services["Morvane"].StopError = 1052;
  machine.DeleteError = 32;  // the file stays until a restart
  EXPECT_EQ(ops().UninstallDriver(), kSuccess);
  EXPECT_EQ(ops().ErrorText(), "");
  EXPECT_EQ(machine.Sleeps.size(), 10u);
  EXPECT_EQ(std::ranges::count(services.Calls, std::string("stop Morvane")), 1);
  EXPECT_FALSE(services.Has("Morvane"));
}

TEST_F(OperationsTest, UninstallIgnoresAFailedServiceDelete) {
  Installed(false);
  services.Services["Morvane"].DeleteError = 1072;
  EXPECT_EQ(ops().UninstallDriver(), kSuccess);
}

struct UninstallFailure {
  const char* name;
  std::function<void(FakeServices&, FakeLibraries&)> arrange;
  Code code;
  std::string text;
};

class UninstallFailureTest : public OperationsTest,
                             public ::testing::WithParamInterface<UninstallFailure> {};

TEST_P(UninstallFailureTest, StopsWithTheStepsCodeAndText) {
  Installed(false);
  GetParam().arrange(services, libraries);
  EXPECT_EQ(ops().UninstallDriver(), GetParam().code);
  EXPECT_EQ(ops().ErrorText(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Branches, UninstallFailureTest,
    ::testing::Values(
        UninstallFailure{"NoServiceManager", [](auto& s, auto&) { s.OpenError = 5; }, 5,
                         "OpenSCManager failed with error 5"},
        UninstallFailure{"CoInstallerMissing", [](auto&, auto& l) { l.LoadError = 126; }, 126,
                         "LoadLibrary failed with error 126" + kAdvice +
                             "WdfCoinstaller01009.dll file is in " + kToolFolder},
        UninstallFailure{"LacksPostRemove",
                         [](auto&, auto& l) { l.Missing.insert("WdfPostDeviceRemove"); }, 127,
                         "GetProcAddress(WdfPostDeviceRemove) failed with error 127"},
        UninstallFailure{"PreRemoveFails",
                         [](auto&, auto& l) { l.Answers["WdfPreDeviceRemove"] = 1; }, 1,
                         "WdfPreDeviceRemove failed with error 1"},
        UninstallFailure{"PostRemoveFails",
                         [](auto&, auto& l) { l.Answers["WdfPostDeviceRemove"] = 3010; }, 3010,
                         "WdfPostDeviceRemove failed with error 3010"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OperationsTest, InstalledOnlyWhenTheServiceOpens) {
  EXPECT_FALSE(ops().IsDriverInstalled());
  Installed(false);
  EXPECT_TRUE(ops().IsDriverInstalled());
  services.Services["Morvane"].OpenError = 5;
  EXPECT_FALSE(ops().IsDriverInstalled());
  EXPECT_EQ(ops().ErrorText(), "OpenService failed with error 5");
  services.OpenError = 5;
  EXPECT_FALSE(ops().IsDriverInstalled());
}

TEST_F(OperationsTest, ServiceCommandRefusesAnUnknownCommand) {
  ASSERT_TRUE(ops().OpenServiceManager(false));
  const auto result = ops().ServiceCommand("BFE", 7);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kCodeUnknownCommand);
  EXPECT_EQ(ops().ErrorText(), "Unknown command 7");
  // A missing service is "not there" only for the existence check.
  EXPECT_EQ(ops().ServiceCommand("Nope", 1), 0);
  EXPECT_EQ(ops().ServiceCommand("Nope", 0), std::unexpected(kErrorServiceDoesNotExist));
}

}  // namespace
}  // namespace kestru::tarnwell
