#pragma once

// The tool's desktop in a terminal: message boxes are written to the output
// stream, and the dialog's buttons are a numbered menu read from the input
// stream. Everything shown is also recorded, as by the in-memory model.

#include <iosfwd>
#include <string>

#include "launcher/internal/win/desktop_model.h"

namespace kestru::tarnwell {

class TerminalDesktop : public win::DesktopModel {
 public:
  // `header`: the dialog's caption and text, shown above each menu.
  TerminalDesktop(std::istream& in, std::ostream& out, std::string header)
      : in_(in), out_(out), header_(std::move(header)) {}

  bool MessageBox(const win::MessageBoxRequest& request) override;
  // The chosen item's id; 0 when the input ends.
  int TrackPopupMenu(const std::vector<win::MenuItem>& items) override;

 private:
  std::istream& in_;
  std::ostream& out_;
  std::string header_;
};

}  // namespace kestru::tarnwell
