#pragma once

// How texts are handed to the desktop: a text holding a NUL character is
// passed as the empty text, and texts copied into fixed-size buffers are cut
// so that they fit with their terminating NUL.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestru::win {

// Buffer sizes of the tray icon record, in UTF-16 units.
inline constexpr std::size_t kTooltipUnits = 128;
inline constexpr std::size_t kBalloonTitleUnits = 64;
inline constexpr std::size_t kBalloonTextUnits = 256;

std::string SystemText(std::string_view text);

// The longest prefix of `text` (UTF-8) that takes at most `bufferUnits` - 1
// UTF-16 units; never splits a character.
std::string CutToBuffer(std::string_view text, std::size_t bufferUnits);

}  // namespace kestru::win
