#include "Tarnwell/terminal_desktop.h"

#include <charconv>
#include <istream>
#include <ostream>
#include <utility>

namespace kestru::tarnwell {
namespace {

std::string_view IconLabel(win::MessageBoxIcon icon) {
  switch (icon) {
    case win::MessageBoxIcon::kError:
      return "Error";
    case win::MessageBoxIcon::kWarning:
      return "Warning";
    case win::MessageBoxIcon::kInformation:
      break;
  }
  return "Information";
}

}  // namespace

bool TerminalDesktop::MessageBox(const win::MessageBoxRequest& request) {
  const bool answer = request.Buttons == win::MessageBoxButtons::kOk;
  out_ << "\n[" << request.Caption << "] " << IconLabel(request.IconKind) << "\n"
       << request.Text << "\n";
  out_.flush();
  return answer;
}

int TerminalDesktop::TrackPopupMenu(const std::vector<win::MenuItem>& items) {
  while (true) {
    out_ << "\n" << header_ << "\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
      out_ << "  " << (i + 1) << ") " << items[i].Label << "\n";
    }
    out_ << "> ";
    out_.flush();
    std::string line;
    if (!std::getline(in_, line)) return 0;
    std::size_t choice = 0;
    const auto parsed = std::from_chars(line.data(), line.data() + line.size(), choice);
    if (parsed.ec == std::errc() && choice >= 1 && choice <= items.size()) {
      return items[choice - 1].ID;
    }
  }
}

// No tray: an icon is only remembered, so that changing or removing one never
// added fails.
bool TerminalDesktop::NotifyIcon(win::TrayAction action, const win::TrayRecord&) {
  switch (action) {
    case win::TrayAction::kAdd:
      trayAdded_ = true;
      return true;
    case win::TrayAction::kModify:
      return trayAdded_;
    case win::TrayAction::kDelete:
      return std::exchange(trayAdded_, false);
  }
  return false;
}

}  // namespace kestru::tarnwell
