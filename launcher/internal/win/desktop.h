#pragma once

// The desktop seam: everything the window shell asks of the platform's
// shell besides the window itself (tray icon, menus, message boxes, the file
// dialog, opening links, window attributes, screen geometry). The window's
// logic sits above it. LinuxDesktop is the real one; tests drive the window
// through DesktopModel, a scriptable in-memory one in the test support.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "launcher/internal/win/types.h"

namespace kestru::win {

enum class MessageBoxIcon { kError, kWarning, kInformation };
enum class MessageBoxButtons { kOk, kOkCancel };

struct MessageBoxRequest {
  std::string Text;
  std::string Caption;
  MessageBoxIcon IconKind = MessageBoxIcon::kError;
  MessageBoxButtons Buttons = MessageBoxButtons::kOk;
  bool Owned = false;    // owned by the main window
  bool Topmost = false;  // foreground and topmost
  bool SystemModal = false;
  friend bool operator==(const MessageBoxRequest&, const MessageBoxRequest&) = default;
};

struct OpenFileRequest {
  // Display name and pattern pairs, each NUL-terminated, the list ended by a
  // second NUL.
  std::string FilterList;
  std::string InitialDir;  // empty: not set
  bool Owned = false;
  std::size_t BufferUnits = 0;
  friend bool operator==(const OpenFileRequest&, const OpenFileRequest&) = default;
};

// A message box as shown and the answer it gave.
struct ShownMessageBox {
  MessageBoxRequest Request;
  bool Answer = false;
};

enum class TrayAction { kAdd, kModify, kDelete };

// The tray icon record as handed to the shell.
struct TrayRecord {
  std::uint32_t ID = 1;
  std::uint32_t CallbackMessage = 0;
  Icon IconHandle;
  std::string Tip;
  bool HasInfo = false;  // the "info" flag: a balloon
  std::string InfoTitle;
  std::string InfoText;
  int InfoFlags = 0;
  unsigned TimeoutMs = 0;
};

// Window attributes of the title bar.
inline constexpr int kAttrImmersiveDarkMode = 20;
inline constexpr int kAttrImmersiveDarkModeOld = 19;
inline constexpr int kAttrBorderColor = 34;
inline constexpr int kAttrCaptionColor = 35;
inline constexpr int kAttrTextColor = 36;

// The screen of a run without a display.
inline constexpr Rect kDefaultWorkArea{0, 0, 1920, 1040};

// The screen a desktop reports.
struct ScreenGeometry {
  Rect WorkArea = kDefaultWorkArea;
  int Dpi = kDefaultDpi;
  bool Headed = false;
};

// What the desktop reports back; called on any thread.
class DesktopEvents {
 public:
  virtual ~DesktopEvents() = default;
  virtual void TrayEvent(std::uint16_t event) = 0;
  virtual void TaskbarCreated() = 0;
};

// ShellExecute results: every result up to the last error is a failure.
inline constexpr int kShellOpenLastError = 32;
inline constexpr int kShellNoAssociation = 31;
// A successful shell open result.
inline constexpr int kShellOpenOk = 42;

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Whether a display shows things to a user.
  virtual bool Headed() const = 0;
  // The work area of the monitor nearest to the main window, and its DPI.
  virtual Rect WorkArea() = 0;
  virtual int Dpi() = 0;

  // Where tray events and taskbar re-creation go; nullptr detaches.
  virtual void Bind(DesktopEvents* events) = 0;

  // True when OK was chosen.
  virtual bool MessageBox(const MessageBoxRequest& request) = 0;
  // The chosen path, or nothing when cancelled or failed.
  virtual std::optional<std::string> OpenFile(const OpenFileRequest& request) = 0;
  // Opens a URL or file with its application: a result above
  // kShellOpenLastError is success, kShellNoAssociation means no application
  // is registered.
  virtual int ShellExecute(const std::string& target) = 0;

  virtual bool NotifyIcon(TrayAction action, const TrayRecord& record) = 0;
  // Shows a pop-up menu at the cursor; the chosen id, 0 for none.
  virtual int TrackPopupMenu(const std::vector<MenuItem>& items) = 0;

  // Raises the main window above others without keeping it on top.
  virtual void Raise() = 0;

  // False when the attribute call is not available at all.
  virtual bool HasWindowAttributes() const = 0;
  virtual bool SetWindowAttribute(int attribute, std::uint32_t value) = 0;

  // Records that the process asked for per-monitor DPI awareness.
  virtual void EnableDpiAwareness() = 0;
};

}  // namespace kestru::win
