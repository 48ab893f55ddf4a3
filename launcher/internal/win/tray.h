#pragma once

// The notification-area icon of the main window, with balloons and a pop-up
// menu. Main thread.

#include <string>
#include <vector>

#include "launcher/internal/win/desktop.h"
#include "launcher/internal/win/types.h"

namespace kestru::win {

class Window;

class Tray {
 public:
  Tray(Window& window, Icon icon, std::string tooltip);

  void Add();
  // Only when added.
  void Remove();
  // Keeps the current icon when `icon` is empty; always replaces the tooltip.
  void Set(Icon icon, std::string tooltip);
  // flags: kBalloonInfo, kBalloonWarning or kBalloonError.
  void Balloon(std::string_view title, std::string_view text, int flags, unsigned timeoutMs);
  // The chosen entry arrives later as the window's OnCommand(id).
  void ShowMenu(const std::vector<MenuItem>& items);

  bool Added() const { return added_; }
  const Icon& CurrentIcon() const { return icon_; }
  const std::string& Tooltip() const { return tooltip_; }

 private:
  TrayRecord Record() const;

  Window& window_;
  Icon icon_;
  std::string tooltip_;
  bool added_ = false;
};

}  // namespace kestru::win
