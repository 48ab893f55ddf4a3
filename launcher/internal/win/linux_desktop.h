#pragma once

// The desktop of a Linux run. Everything is recorded in the in-memory model
// (so a run can be observed); in addition, with a display, the screen's work
// area and DPI come from the X server and alerts and questions are shown to
// the user with xmessage; links are opened with xdg-open.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "launcher/internal/win/desktop_model.h"

namespace kestru::win {

// Whether a display is present ($DISPLAY or $WAYLAND_DISPLAY).
bool DisplayPresent();

// The work area and DPI reported by the X server of $DISPLAY, when reachable.
std::optional<DesktopModel::Geometry> QueryX11Geometry();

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
  std::vector<DesktopModel::Shown> MessageBoxes() const { return record_.MessageBoxes(); }
  std::vector<std::string> ShellOpened() const { return record_.ShellOpened(); }

 private:
  void ReapFinished();
  // Every call is recorded here first; it also answers what Linux has no
  // facility for (tray, menus, file dialogs, window attributes).
  DesktopModel record_;
  const std::chrono::milliseconds openerWait_;
  // xdg-open processes still to collect; ShellExecute runs on any thread.
  std::mutex openersMu_;
  std::vector<pid_t> openers_;
};

// The desktop the launcher uses.
std::shared_ptr<Desktop> NewSystemDesktop();

}  // namespace kestru::win
