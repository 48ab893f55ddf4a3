#pragma once

// The tool's application object and its dialog: command words, silence
// levels, the three operations with their checks, messages and exit codes.
// The dialog runs over the desktop seam: message boxes are shown (or
// recorded) there, and its buttons are offered as a menu whose choice the
// desktop returns.

#include <deque>
#include <string>
#include <string_view>

#include "Tarnwell/command_line.h"
#include "Tarnwell/operations.h"
#include "Tarnwell/platform.h"
#include "launcher/internal/win/desktop.h"

namespace kestru::tarnwell {

inline constexpr std::string_view kToolVersion = "1.16";
inline constexpr std::string_view kDialogTitle = "Kestru Driver Tool";
inline constexpr std::string_view kDiagnoseCaption = "Kestru Driver Diagnose";
inline constexpr std::string_view kInstallCaption = "Kestru Driver Install";
inline constexpr std::string_view kUninstallCaption = "Kestru Driver Uninstall";

// Control ids of the dialog.
inline constexpr int kIdOk = 1;
inline constexpr int kIdExit = 2;
inline constexpr int kIdDiagnose = 6;
inline constexpr int kIdUninstall = 7;
inline constexpr int kIdInstall = 8;

// What the dialog works with.
struct ToolSystem {
  win::Desktop& desktop;
  Machine& machine;
  Elevator& elevator;
  Operations& operations;
  bool toolIs64Bit = sizeof(void*) == 8;
};

inline constexpr std::string_view kDialogText =
    "Use this tool to diagnose, install and uninstall Kestru Network Driver.";

// The dialog's caption: the title with the build's width and the version.
std::string DialogCaption(bool toolIs64Bit);

// True when a Kestru application runs: the named mutex exists, or whether
// it exists cannot be told.
bool KestruRunning(Machine& machine);

class CTarnwellApp {
 public:
  Command m_command = Command::kNone;
  Silence m_silent = Silence::kNormal;
  Code m_exitCode = kSuccess;

  // Parses `commandLine`, runs the dialog until it closes and returns the
  // exit code.
  Code InitInstance(std::string_view commandLine, ToolSystem system);
};

class CTarnwellDlg {
 public:
  CTarnwellDlg(CTarnwellApp& app, ToolSystem system) : app_(app), sys_(system) {}

  // Initialises the dialog and serves its buttons until it is closed.
  void DoModal();

  const std::string& Caption() const { return caption_; }
  bool Open() const { return open_; }

  void OnBnClickedDiagnose();
  void OnBnClickedInstall();
  void OnBnClickedUninstall();

 private:
  enum class Kind { kSuccess, kWarning, kFailure, kAlways };

  void onInitDialog();
  void onCommand(int id);
  // False when the operation must stop here (an elevated copy took over, or
  // starting it failed).
  bool administratorCheck(Command command, std::string_view caption);
  void show(Kind kind, win::MessageBoxIcon icon, std::string_view text, std::string_view caption);
  void close() { open_ = false; }

  CTarnwellApp& app_;
  ToolSystem sys_;
  std::string caption_;
  bool open_ = true;
  std::deque<int> posted_;
};

}  // namespace kestru::tarnwell
