#pragma once

// Message boxes, the open-file dialog, opening links with the shell, and the
// DPI-awareness request. Main thread, except EnableDPIAwareness.

#include <expected>
#include <string>
#include <string_view>

#include "launcher/internal/win/desktop.h"

namespace kestru::win {

class Window;

// Modal error box without owner, in the foreground and topmost.
void Alert(Desktop& desktop, std::string_view text, std::string_view caption);
// OK/Cancel question with the warning icon; true for OK.
bool Confirm(Desktop& desktop, const Window* owner, std::string_view text,
             std::string_view caption);

// "Name|*.ext|Other|*.x": each "|" becomes a NUL and a final double NUL ends
// the list.
std::string FilterList(std::string_view filter);
inline constexpr std::size_t kOpenFileBufferUnits = 32768;
// The chosen path; empty when cancelled or failed.
std::string OpenFile(Desktop& desktop, const Window* owner, std::string_view filter,
                     std::string_view initialDir);

// Opens a URL or file with its registered application.
std::expected<void, std::string> ShellOpen(Desktop& desktop, std::string_view url);

void EnableDPIAwareness(Desktop& desktop);

}  // namespace kestru::win
