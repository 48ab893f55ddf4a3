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

class LinuxDesktop : public DesktopModel {
 public:
  explicit LinuxDesktop(std::chrono::milliseconds opener_wait = kOpenerWait);
  ~LinuxDesktop() override;

  bool MessageBox(const MessageBoxRequest& request) override;
  int ShellExecute(const std::string& target) override;

 private:
  void ReapFinished();
  const std::chrono::milliseconds openerWait_;
  // xdg-open processes still to collect; ShellExecute runs on any thread.
  std::mutex openersMu_;
  std::vector<pid_t> openers_;
};

// The desktop the launcher uses.
std::shared_ptr<Desktop> NewSystemDesktop();

}  // namespace kestru::win
