#pragma once

// The tool's desktop in a terminal: message boxes are written to the output
// stream, and the dialog's buttons are a numbered menu read from the input
// stream. The rest of the desktop is absent: no screen, tray or dialogs.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "launcher/internal/win/desktop.h"

namespace kestru::tarnwell {

class TerminalDesktop : public win::Desktop {
 public:
  // `header`: the dialog's caption and text, shown above each menu.
  TerminalDesktop(std::istream& in, std::ostream& out, std::string header)
      : in_(in), out_(out), header_(std::move(header)) {}

  // Written out; an alert is acknowledged and a question declined.
  bool MessageBox(const win::MessageBoxRequest& request) override;
  // The chosen item's id; 0 when the input ends.
  int TrackPopupMenu(const std::vector<win::MenuItem>& items) override;

  bool Headed() const override { return false; }
  win::Rect WorkArea() override { return win::kDefaultWorkArea; }
  int Dpi() override { return win::kDefaultDpi; }
  void Bind(win::DesktopEvents*) override {}
  std::optional<std::string> OpenFile(const win::OpenFileRequest&) override { return std::nullopt; }
  int ShellExecute(const std::string&) override { return win::kShellOpenOk; }
  bool NotifyIcon(win::TrayAction action, const win::TrayRecord& record) override;
  void Raise() override {}
  bool HasWindowAttributes() const override { return true; }
  bool SetWindowAttribute(int, std::uint32_t) override { return true; }
  void EnableDpiAwareness() override {}

 private:
  std::istream& in_;
  std::ostream& out_;
  std::string header_;
  bool trayAdded_ = false;
};

}  // namespace kestru::tarnwell
