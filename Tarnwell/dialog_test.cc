#include "Tarnwell/dialog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Tarnwell/fake_platform.h"
#include "launcher/internal/win/desktop_model.h"

namespace kestru::tarnwell {
namespace {

using ::testing::ElementsAre;
using testing::FakeElevator;
using testing::FakeLibraries;
using testing::FakeMachine;
using testing::FakeServices;
using ::testing::IsEmpty;
using win::MessageBoxIcon;

constexpr const char* kSource = "C:\\Program Files\\Kestru\\Morvane.sys";
constexpr const char* kTool = "\"C:\\Program Files\\Kestru\\tarnwell.exe\"";

struct Box {
  std::string caption;
  MessageBoxIcon icon;
  std::string text;
  friend bool operator==(const Box&, const Box&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Box& b) {
    return os << "[" << b.caption << "|" << static_cast<int>(b.icon) << "] " << b.text;
  }
};

class DialogTest : public ::testing::Test {
 public:
  DialogTest() {
    services.Services["BFE"].Running = true;
    machine.Files[kSource] = "Morvane x64 Win8";
  }

  Code Run(const std::string& words, bool is64 = true) {
    Operations operations(services, libraries, machine, is64);
    CTarnwellApp app;
    const Code code = app.InitInstance(std::string(kTool) + " " + words,
                                       ToolSystem{desktop, machine, elevator, operations, is64});
    command = app.m_command;
    return code;
  }

  std::vector<Box> Boxes() const {
    std::vector<Box> out;
    for (const auto& shown : desktop.MessageBoxes()) {
      EXPECT_TRUE(shown.Request.SystemModal);
      EXPECT_TRUE(shown.Request.Owned);
      out.push_back({shown.Request.Caption, shown.Request.IconKind, shown.Request.Text});
    }
    return out;
  }

  void Installed(bool running) {
    services.Services["Morvane"].Running = running;
    services.Services["Morvane"].Config.BinaryPath = "x";
  }

  FakeServices services;
  FakeLibraries libraries;
  FakeMachine machine;
  FakeElevator elevator;
  win::DesktopModel desktop;
  Command command = Command::kNone;
};

TEST_F(DialogTest, CaptionNamesTheBuildWidthAndVersion) {
  EXPECT_EQ(DialogCaption(true), "Kestru Driver Tool 64-bit version 1.16");
  EXPECT_EQ(DialogCaption(false), "Kestru Driver Tool 32-bit version 1.16");
}

TEST_F(DialogTest, AnEmulatedBuildIsRefusedEvenVerySilently) {
  machine.Emulated = true;
  Installed(true);
  EXPECT_EQ(Run("diagnose verysilent", false), 50);
  EXPECT_THAT(Boxes(),
              ElementsAre(Box{"Kestru Driver Tool 32-bit version 1.16", MessageBoxIcon::kWarning,
                              "This is a 32-bit version of the program.\nYou cannot use it "
                              "on Windows 64-bit."}));
  EXPECT_THAT(services.Calls, IsEmpty());
  EXPECT_THAT(desktop.Menus(), IsEmpty());
}

TEST_F(DialogTest, ANativeBuildRunsAlthoughTheKernelIsWide) {
  Installed(true);
  EXPECT_EQ(Run("diagnose silent", true), 0);
  EXPECT_THAT(Boxes(), IsEmpty());
}

TEST_F(DialogTest, SilentRunWithoutCommandEndsAtOnce) {
  EXPECT_EQ(Run("silent"), 0);
  EXPECT_THAT(Boxes(), IsEmpty());
  EXPECT_THAT(desktop.Menus(), IsEmpty());
  EXPECT_THAT(services.Calls, IsEmpty());
}

TEST_F(DialogTest, InteractiveCommandRunsOnceThenTheButtonsAreOffered) {
  Installed(true);
  desktop.ChooseMenuItem(kIdDiagnose);
  desktop.ChooseMenuItem(kIdExit);
  EXPECT_EQ(Run("diagnose"), 0);
  const Box ok{"Kestru Driver Diagnose", MessageBoxIcon::kInformation,
               "Kestru driver version 334 is working properly."};
  EXPECT_THAT(Boxes(), ElementsAre(ok, ok));
  ASSERT_EQ(desktop.Menus().size(), 2u);
  EXPECT_THAT(
      desktop.Menus()[0],
      ElementsAre(win::MenuItem{kIdInstall, "Install"}, win::MenuItem{kIdUninstall, "Uninstall"},
                  win::MenuItem{kIdDiagnose, "Diagnose"}, win::MenuItem{kIdExit, "Exit"}));
}

TEST_F(DialogTest, ClosingBeforeAnyOperationEndsWithZeroAndTheLastOperationCounts) {
  EXPECT_EQ(Run(""), 0);                // the menu's input ends: closed
  desktop.ChooseMenuItem(kIdDiagnose);  // not installed: 1614
  desktop.ChooseMenuItem(kIdInstall);   // installs: 0
  desktop.ChooseMenuItem(kIdDiagnose);  // 1614 again? no: installed and working
  desktop.ChooseMenuItem(kIdUninstall);
  desktop.ChooseMenuItem(kIdUninstall);  // not installed any more
  EXPECT_EQ(Run(""), 1614);
  EXPECT_EQ(Boxes().size(), 5u);
}

// Which messages each silence level shows.
struct SilenceCase {
  const char* name;
  const char* words;
  bool installed;
  std::size_t boxes;
  Code code;
};

class SilenceTest : public DialogTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilenceTest, ShowsOnlyWhatTheLevelAllows) {
  if (GetParam().installed) Installed(true);
  EXPECT_EQ(Run(GetParam().words), GetParam().code);
  EXPECT_EQ(Boxes().size(), GetParam().boxes);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, SilenceTest,
    ::testing::Values(SilenceCase{"SuccessNormal", "diagnose", true, 1, 0},
                      SilenceCase{"SuccessSilent", "diagnose silent", true, 0, 0},
                      SilenceCase{"SuccessVerySilent", "diagnose verysilent", true, 0, 0},
                      SilenceCase{"WarningNormal", "diagnose", false, 1, 1614},
                      SilenceCase{"WarningSilent", "diagnose silent", false, 1, 1614},
                      SilenceCase{"WarningVerySilent", "diagnose verysilent", false, 0, 1614}),
    [](const auto& info) { return std::string(info.param.name); });

// Every branch of the three handlers, silently: its exit code and message.
struct Branch {
  const char* name;
  const char* words;
  std::function<void(DialogTest&)> arrange;
  Code code;
  Box box;
};

class BranchTest : public DialogTest, public ::testing::WithParamInterface<Branch> {};

TEST_P(BranchTest, EndsWithItsCodeAndMessage) {
  GetParam().arrange(*this);
  EXPECT_EQ(Run(GetParam().words), GetParam().code);
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], GetParam().box);
}

constexpr const char* kExit = "\nPlease exit Kestru application and try again.";
constexpr const char* kReboot =
    "\n\nPlease reboot and try again.\nIf the problem persists, please contact support.";

INSTANTIATE_TEST_SUITE_P(
    Handlers, BranchTest,
    ::testing::Values(
        Branch{"DiagnoseNotInstalled",
               "diagnose silent",
               [](auto&) {},
               1614,
               {"Kestru Driver Diagnose", MessageBoxIcon::kWarning,
                "Kestru driver is not installed."}},
        Branch{"DiagnoseWhileRunning",
               "diagnose silent",
               [](auto& t) {
                 t.Installed(true);
                 t.machine.Mutex = MutexProbe::kExists;
               },
               1275,
               {"Kestru Driver Diagnose", MessageBoxIcon::kWarning,
                std::string("Cannot diagnose while Kestru is running.") + kExit}},
        Branch{"DiagnoseFails",
               "diagnose silent",
               [](auto& t) { t.Installed(false); },
               1172,
               {"Kestru Driver Diagnose", MessageBoxIcon::kWarning,
                "Kestru driver is not operational:\nKestru driver service is not running\n\nPlease "
                "try to re-install and reboot.\nIf the problem persists, please contact support."}},
        Branch{"DiagnoseRefusedByTheDevice",
               "diagnose silent",
               [](auto& t) {
                 t.Installed(true);
                 t.machine.DeviceOpenError = 5;
               },
               5,
               {"Kestru Driver Diagnose", MessageBoxIcon::kWarning,
                "Kestru driver is installed, but this user may not open it:\nCreateFileW failed "
                "with error 5\n\nPlease run the tool as an administrator."}},
        Branch{"InstallAlreadyInstalled",
               "install silent",
               [](auto& t) { t.Installed(true); },
               183,
               {"Kestru Driver Install", MessageBoxIcon::kWarning,
                "Kestru driver is already installed."}},
        Branch{"InstallWhileRunning",
               "install silent",
               [](auto& t) { t.machine.Mutex = std::unexpected(5); },
               1275,
               {"Kestru Driver Install", MessageBoxIcon::kWarning,
                std::string("Cannot install driver while Kestru is running.") + kExit}},
        Branch{"InstallFails",
               "install silent",
               [](auto& t) {
                 t.services.Services["BFE"].StartKeepsStopped = true,
                 t.services.Services["BFE"].Running = false;
               },
               5002,
               {"Kestru Driver Install", MessageBoxIcon::kError,
                std::string("Cannot install Kestru driver:\nSystem BFE service is not running") +
                    kReboot}},
        Branch{"InstallSucceeds",
               "install",
               [](auto&) {},
               0,
               {"Kestru Driver Install", MessageBoxIcon::kInformation,
                "Kestru Driver has been installed successfully. It is recommended to restart your "
                "computer now."}},
        Branch{"UninstallNotInstalled",
               "uninstall silent",
               [](auto&) {},
               1614,
               {"Kestru Driver Uninstall", MessageBoxIcon::kWarning,
                "Cannot uninstall Kestru driver because it is not installed."}},
        Branch{"UninstallWhileRunning",
               "uninstall silent",
               [](auto& t) {
                 t.Installed(true);
                 t.machine.Mutex = MutexProbe::kExists;
               },
               1275,
               {"Kestru Driver Uninstall", MessageBoxIcon::kWarning,
                std::string("Cannot uninstall driver while Kestru is running.") + kExit}},
        Branch{"UninstallFails",
               "uninstall silent",
               [](auto& t) {
                 t.Installed(false);
                 t.libraries.LoadError = 126;
               },
               126,
               {"Kestru Driver Uninstall", MessageBoxIcon::kError,
                std::string("Cannot uninstall Kestru driver:\nLoadLibrary failed with error 126. "
                            "Please make sure that WdfCoinstaller01009.dll file is in C:\\Program "
                            "Files\\Kestru\\") +
                    kReboot}},
        Branch{"UninstallSucceeds",
               "uninstall",
               [](auto& t) { t.Installed(false); },
               0,
               {"Kestru Driver Uninstall", MessageBoxIcon::kInformation,
                "Kestru Driver has been uninstalled successfully. It is recommended to restart "
                "your computer now."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogTest, DiagnoseWhileKestruRunsLeavesTheDriverAlone) {
  Installed(true);
  machine.Mutex = MutexProbe::kExists;
  EXPECT_EQ(Run("diagnose verysilent"), 1275);
  EXPECT_THAT(machine.Calls, ElementsAre("mutex Global\\KestruRunning"));
  EXPECT_TRUE(services.Services["Morvane"].Running);
}

constexpr const char* kElevationFailed =
    "Cannot run process with elevated privileges.\nPlease run the application as Administrator "
    "and try again.";

TEST_F(DialogTest, InteractiveElevationHandsOverAndCloses) {
  machine.Admin = false;
  desktop.ChooseMenuItem(kIdInstall);
  EXPECT_EQ(Run(""), 0);
  ASSERT_EQ(elevator.Starts.size(), 1u);
  EXPECT_THAT(elevator.Starts[0].Words, ElementsAre("install"));
  EXPECT_FALSE(elevator.Starts[0].WaitForExit);
  EXPECT_THAT(Boxes(), IsEmpty());
  EXPECT_EQ(desktop.Menus().size(), 1u);  // closed after the hand-over
  EXPECT_THAT(services.Calls, IsEmpty());
}

TEST_F(DialogTest, DeclinedElevationKeepsTheDialogOpen) {
  machine.Admin = std::unexpected(5);  // membership unknown: not an administrator
  elevator.Answer = std::unexpected(kErrorCancelled);
  desktop.ChooseMenuItem(kIdUninstall);
  desktop.ChooseMenuItem(kIdExit);
  EXPECT_EQ(Run(""), 0);
  EXPECT_THAT(Boxes(), ElementsAre(Box{"Kestru Driver Uninstall", MessageBoxIcon::kError,
                                       kElevationFailed}));
  EXPECT_EQ(desktop.Menus().size(), 2u);
  EXPECT_THAT(elevator.Starts[0].Words, ElementsAre("uninstall"));
}

// Unattended runs must not report success for work they never did: the
// elevated copy runs with the same words and its exit code is this run's.
struct Unattended {
  const char* name;
  const char* words;
  Result<Code> answer;
  Code code;
  std::vector<std::string> passed;
  std::size_t boxes;
};

class UnattendedElevationTest : public DialogTest,
                                public ::testing::WithParamInterface<Unattended> {};

TEST_P(UnattendedElevationTest, WaitsForTheCopyAndEndsWithItsCode) {
  machine.Admin = false;
  elevator.Answer = GetParam().answer;
  EXPECT_EQ(Run(GetParam().words), GetParam().code);
  ASSERT_EQ(elevator.Starts.size(), 1u);
  EXPECT_EQ(elevator.Starts[0].Words, GetParam().passed);
  EXPECT_TRUE(elevator.Starts[0].WaitForExit);
  EXPECT_EQ(Boxes().size(), GetParam().boxes);
  EXPECT_THAT(desktop.Menus(), IsEmpty());
  EXPECT_THAT(services.Calls, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Mend, UnattendedElevationTest,
    ::testing::Values(
        Unattended{"InstallSucceeds", "install silent", 0, 0, {"install", "silent"}, 0},
        Unattended{"UninstallFailsInTheCopy",
                   "uninstall verysilent",
                   1275,
                   1275,
                   {"uninstall", "verysilent"},
                   0},
        Unattended{"Refused",
                   "install verysilent",
                   std::unexpected(kErrorCancelled),
                   1223,
                   {"install", "verysilent"},
                   1},
        Unattended{"NoElevationAvailable",
                   "install silent",
                   std::unexpected(kErrorFileNotFound),
                   2,
                   {"install", "silent"},
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogTest, WithoutItsOwnPathTheToolCannotHandOver) {
  machine.Admin = false;
  machine.Module.reset();
  EXPECT_EQ(Run("install verysilent"), kErrorInsufficientBuffer);
  EXPECT_THAT(Boxes(), ElementsAre(Box{"Kestru Driver Install", MessageBoxIcon::kError,
                                       "GetModuleFileName failed.\n"}));
  EXPECT_THAT(elevator.Starts, IsEmpty());
}

}  // namespace
}  // namespace kestru::tarnwell
