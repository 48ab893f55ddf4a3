#pragma once

// The desktop of a Linux run. With a display, the screen's work area and DPI
// come from the X server and alerts and questions are shown to the user with
// xmessage; links are opened with xdg-open. Message boxes and opened links
// are recorded so that a run can be observed. What Linux has no facility for
// (tray, pop-up menus, the file dialog, title-bar attributes) is kept as
// plain state and answered as "nothing chosen".

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/internal/win/desktop.h"

namespace kestru::win {

// Whether a display is present ($DISPLAY or $WAYLAND_DISPLAY).
bool DisplayPresent();

// The work area and DPI reported by the X server of $DISPLAY, when reachable.
std::optional<ScreenGeometry> QueryX11Geometry();

// How long ShellExecute waits for xdg-open to report; one still running
// after that counts as started (it may run as long as what it opened).
inline constexpr std::chrono::milliseconds kOpenerWait{3000};

class LinuxDesktop : public Desktop {
 public:
  explicit LinuxDesktop(std::chrono::milliseconds opener_wait = kOpenerWait);
  ~LinuxDesktop() override;

  bool Headed() const override;
  Rect WorkArea() override;
  int Dpi() override;
  void Bind(DesktopEvents* events) override;
  bool MessageBox(const MessageBoxRequest& request) override;
  std::optional<std::string> OpenFile(const OpenFileRequest& request) override;
  int ShellExecute(const std::string& target) override;
  bool NotifyIcon(TrayAction action, const TrayRecord& record) override;
  int TrackPopupMenu(const std::vector<MenuItem>& items) override;
  void Raise() override;
  bool HasWindowAttributes() const override;
  bool SetWindowAttribute(int attribute, std::uint32_t value) override;
  void EnableDpiAwareness() override;

  // What the run showed, for observing it.
  std::vector<ShownMessageBox> MessageBoxes() const;
  std::vector<std::string> ShellOpened() const;

 private:
  void ReapFinished();
  // Fixed when constructed.
  const ScreenGeometry geometry_;
  const std::chrono::milliseconds openerWait_;
  // The record; calls come from any thread. Never held across a call out.
  mutable std::mutex mu_;
  DesktopEvents* events_ = nullptr;
  std::vector<ShownMessageBox> shown_;
  std::vector<std::string> shellOpened_;
  bool trayAdded_ = false;
  std::map<int, std::uint32_t> attributes_;
  bool dpiAware_ = false;
  // xdg-open processes still to collect; ShellExecute runs on any thread.
  std::mutex openersMu_;
  std::vector<pid_t> openers_;
};

// The desktop the launcher uses.
std::shared_ptr<Desktop> NewSystemDesktop();

}  // namespace kestru::win
