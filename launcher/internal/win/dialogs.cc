#include "launcher/internal/win/dialogs.h"

#include <fmt/format.h>

#include "launcher/internal/text/text.h"
#include "launcher/internal/win/system_text.h"

namespace kestru::win {

void Alert(Desktop& desktop, std::string_view text, std::string_view caption) {
  desktop.MessageBox({.Text = SystemText(text),
                      .Caption = SystemText(caption),
                      .IconKind = MessageBoxIcon::kError,
                      .Buttons = MessageBoxButtons::kOk,
                      .Owned = false,
                      .Topmost = true});
}

bool Confirm(Desktop& desktop, const Window* owner, std::string_view text,
             std::string_view caption) {
  return desktop.MessageBox({.Text = SystemText(text),
                             .Caption = SystemText(caption),
                             .IconKind = MessageBoxIcon::kWarning,
                             .Buttons = MessageBoxButtons::kOkCancel,
                             .Owned = owner != nullptr,
                             .Topmost = false});
}

std::string FilterList(std::string_view filter) {
  std::string out(filter);
  for (char& c : out) {
    if (c == '|') c = '\0';
  }
  out.push_back('\0');
  out.push_back('\0');
  return out;
}

std::string OpenFile(Desktop& desktop, const Window* owner, std::string_view filter,
                     std::string_view initialDir) {
  auto path = desktop.OpenFile({.FilterList = FilterList(filter),
                                .InitialDir = SystemText(initialDir),
                                .Owned = owner != nullptr,
                                .BufferUnits = kOpenFileBufferUnits});
  return path.value_or(std::string());
}

std::expected<void, std::string> ShellOpen(Desktop& desktop, std::string_view url) {
  const int result = desktop.ShellExecute(SystemText(url));
  if (result > kShellOpenLastError) return {};
  if (result == kShellNoAssociation) {
    return std::unexpected("no application is registered for " + text::Quote(url));
  }
  return std::unexpected(fmt::format("ShellExecute failed ({})", result));
}

void EnableDPIAwareness(Desktop& desktop) { desktop.EnableDpiAwareness(); }

}  // namespace kestru::win
