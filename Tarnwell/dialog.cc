#include "Tarnwell/dialog.h"

#include <fmt/format.h>

#include <vector>

namespace kestru::tarnwell {
namespace {

constexpr std::string_view kNotOperational =
    "\n\nPlease try to re-install and reboot.\nIf the problem persists, please contact support.";
constexpr std::string_view kLacksTheRight = "\n\nPlease run the tool as an administrator.";
constexpr std::string_view kRebootAndRetry =
    "\n\nPlease reboot and try again.\nIf the problem persists, please contact support.";
constexpr std::string_view kExitKestru = "\nPlease exit Kestru application and try again.";
constexpr std::string_view kElevationFailed =
    "Cannot run process with elevated privileges.\nPlease run the application as Administrator "
    "and try again.";

}  // namespace

std::string DialogCaption(bool toolIs64Bit) {
  return fmt::format("{} {} version {}", kDialogTitle, toolIs64Bit ? "64-bit" : "32-bit",
                     kToolVersion);
}

bool KestruRunning(Machine& machine) {
  const auto probe = machine.OpenMutex(kRunningMutex);
  return !probe || *probe == MutexProbe::kExists;
}

Code CTarnwellApp::InitInstance(std::string_view commandLine, ToolSystem system) {
  const auto words = ParseCommandLine(commandLine, system.machine.PathSeparator());
  m_command = words.command;
  m_silent = words.silence;
  CTarnwellDlg dialog(*this, system);
  dialog.DoModal();
  return m_exitCode;
}

void CTarnwellDlg::show(Kind kind, win::MessageBoxIcon icon, std::string_view text,
                        std::string_view caption) {
  const Silence level = app_.m_silent;
  if (kind == Kind::kSuccess && level != Silence::kNormal) return;
  if ((kind == Kind::kWarning || kind == Kind::kFailure) && level == Silence::kVerySilent) return;
  sys_.desktop.MessageBox({.Text = std::string(text),
                           .Caption = std::string(caption),
                           .IconKind = icon,
                           .Buttons = win::MessageBoxButtons::kOk,
                           .Owned = true,
                           .Topmost = false,
                           .SystemModal = true});
}

void CTarnwellDlg::onInitDialog() {
  caption_ = DialogCaption(sys_.toolIs64Bit);
  // Only a narrower build runs under emulation; a native build always goes on.
  if (sys_.machine.RunsUnderEmulation()) {
    show(Kind::kAlways, win::MessageBoxIcon::kWarning,
         "This is a 32-bit version of the program.\nYou cannot use it on Windows 64-bit.",
         caption_);
    close();
    app_.m_exitCode = kErrorNotSupported;
    return;
  }
  const int button = app_.m_command == Command::kInstall     ? kIdInstall
                     : app_.m_command == Command::kUninstall ? kIdUninstall
                     : app_.m_command == Command::kDiagnose  ? kIdDiagnose
                                                             : 0;
  if (button != 0) {
    if (app_.m_silent != Silence::kNormal) {
      onCommand(button);
    } else {
      posted_.push_back(button);
    }
  }
  // A silent run never shows the dialog and ends after its one operation.
  if (app_.m_silent != Silence::kNormal) close();
}

void CTarnwellDlg::onCommand(int id) {
  switch (id) {
    case kIdInstall:
      OnBnClickedInstall();
      break;
    case kIdUninstall:
      OnBnClickedUninstall();
      break;
    case kIdDiagnose:
      OnBnClickedDiagnose();
      break;
    case kIdExit:
      close();
      break;
    default:
      break;
  }
}

void CTarnwellDlg::DoModal() {
  onInitDialog();
  const std::vector<win::MenuItem> buttons{{kIdInstall, "Install"},
                                           {kIdUninstall, "Uninstall"},
                                           {kIdDiagnose, "Diagnose"},
                                           {kIdExit, "Exit"}};
  while (open_) {
    if (!posted_.empty()) {
      const int id = posted_.front();
      posted_.pop_front();
      onCommand(id);
      continue;
    }
    const int chosen = sys_.desktop.TrackPopupMenu(buttons);
    // No choice at all (the input ended) closes the dialog like Exit.
    onCommand(chosen == 0 ? kIdExit : chosen);
  }
}

bool CTarnwellDlg::administratorCheck(Command command, std::string_view caption) {
  const auto admin = sys_.machine.IsAdministrator();
  if (admin && *admin) return true;
  const bool silent = app_.m_silent != Silence::kNormal;
  if (const auto module = sys_.machine.ModuleFileName(); !module) {
    show(Kind::kAlways, win::MessageBoxIcon::kError, "GetModuleFileName failed.\n", caption);
    // Unattended, the caller must not read this as success.
    if (silent) app_.m_exitCode = module.error() == kSuccess ? kCodeUnknownFailure : module.error();
    return false;
  }
  ElevatedStart start{.Words = {std::string(CommandWord(command))}, .WaitForExit = silent};
  // Unattended, the elevated copy runs with the same silence and its outcome
  // is this run's outcome; interactively it takes over the dialog.
  if (silent) start.Words.emplace_back(SilenceWord(app_.m_silent));
  const auto started = sys_.elevator.Start(start);
  if (!started) {
    show(Kind::kAlways, win::MessageBoxIcon::kError, kElevationFailed, caption);
    if (silent)
      app_.m_exitCode = started.error() == kSuccess ? kCodeUnknownFailure : started.error();
    return false;
  }
  if (silent) app_.m_exitCode = *started;
  close();
  return false;
}

void CTarnwellDlg::OnBnClickedDiagnose() {
  auto& ops = sys_.operations;
  if (!ops.IsDriverInstalled()) {
    show(Kind::kWarning, win::MessageBoxIcon::kWarning, "Kestru driver is not installed.",
         kDiagnoseCaption);
    app_.m_exitCode = kErrorUnknownProduct;
    return;
  }
  if (KestruRunning(sys_.machine)) {
    show(Kind::kWarning, win::MessageBoxIcon::kWarning,
         fmt::format("Cannot diagnose while Kestru is running.{}", kExitKestru), kDiagnoseCaption);
    app_.m_exitCode = kErrorDriverBlocked;
    return;
  }
  const auto diagnosis = ops.DiagnoseDriver();
  if (diagnosis.deviceRefused) {
    // Re-installing would not help: the driver works, this user may not use it.
    show(Kind::kFailure, win::MessageBoxIcon::kWarning,
         fmt::format("Kestru driver is installed, but this user may not open it:\n{}{}",
                     ops.ErrorText(), kLacksTheRight),
         kDiagnoseCaption);
    app_.m_exitCode = diagnosis.code;
    return;
  }
  if (diagnosis.code != kSuccess) {
    show(Kind::kFailure, win::MessageBoxIcon::kWarning,
         fmt::format("Kestru driver is not operational:\n{}{}", ops.ErrorText(), kNotOperational),
         kDiagnoseCaption);
    app_.m_exitCode = diagnosis.code;
    return;
  }
  show(Kind::kSuccess, win::MessageBoxIcon::kInformation,
       fmt::format("Kestru driver version {} is working properly.", diagnosis.version),
       kDiagnoseCaption);
  app_.m_exitCode = kSuccess;
}

void CTarnwellDlg::OnBnClickedInstall() {
  if (!administratorCheck(Command::kInstall, kInstallCaption)) return;
  auto& ops = sys_.operations;
  if (ops.IsDriverInstalled()) {
    show(Kind::kWarning, win::MessageBoxIcon::kWarning, "Kestru driver is already installed.",
         kInstallCaption);
    app_.m_exitCode = kErrorAlreadyExists;
    return;
  }
  if (KestruRunning(sys_.machine)) {
    show(Kind::kWarning, win::MessageBoxIcon::kWarning,
         fmt::format("Cannot install driver while Kestru is running.{}", kExitKestru),
         kInstallCaption);
    app_.m_exitCode = kErrorDriverBlocked;
    return;
  }
  const Code code = ops.InstallDriver();
  if (code != kSuccess) {
    show(Kind::kFailure, win::MessageBoxIcon::kError,
         fmt::format("Cannot install Kestru driver:\n{}{}", ops.ErrorText(), kRebootAndRetry),
         kInstallCaption);
    app_.m_exitCode = code;
    return;
  }
  show(Kind::kSuccess, win::MessageBoxIcon::kInformation,
       "Kestru Driver has been installed successfully. It is recommended to restart your "
       "computer now.",
       kInstallCaption);
  app_.m_exitCode = kSuccess;
}

void CTarnwellDlg::OnBnClickedUninstall() {
  if (!administratorCheck(Command::kUninstall, kUninstallCaption)) return;
  auto& ops = sys_.operations;
  if (!ops.IsDriverInstalled()) {
    show(Kind::kWarning, win::MessageBoxIcon::kWarning,
         "Cannot uninstall Kestru driver because it is not installed.", kUninstallCaption);
    app_.m_exitCode = kErrorUnknownProduct;
    return;
  }
  if (KestruRunning(sys_.machine)) {
    show(Kind::kWarning, win::MessageBoxIcon::kWarning,
         fmt::format("Cannot uninstall driver while Kestru is running.{}", kExitKestru),
         kUninstallCaption);
    app_.m_exitCode = kErrorDriverBlocked;
    return;
  }
  const Code code = ops.UninstallDriver();
  if (code != kSuccess) {
    show(Kind::kFailure, win::MessageBoxIcon::kError,
         fmt::format("Cannot uninstall Kestru driver:\n{}{}", ops.ErrorText(), kRebootAndRetry),
         kUninstallCaption);
    app_.m_exitCode = code;
    return;
  }
  show(Kind::kSuccess, win::MessageBoxIcon::kInformation,
       "Kestru Driver has been uninstalled successfully. It is recommended to restart your "
       "computer now.",
       kUninstallCaption);
  app_.m_exitCode = kSuccess;
}

}  // namespace kestru::tarnwell
