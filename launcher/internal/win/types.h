#pragma once

// Plain data shared by the window, the tray, the dialogs and the desktop
// seam. Nothing here depends on the platform.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestru::win {

// Screen pixels.
struct Rect {
  std::int32_t Left = 0;
  std::int32_t Top = 0;
  std::int32_t Right = 0;
  std::int32_t Bottom = 0;

  std::int32_t Width() const { return Right - Left; }
  std::int32_t Height() const { return Bottom - Top; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// How a visible window is shown. A minimised window still counts as
// visible, as on the desktop.
enum class ShowState { kNormal, kMinimized, kMaximized };

// Reactions of the application to what happens to the window. Each may be
// empty.
struct Callbacks {
  std::function<void()> OnResize;
  std::function<void()> OnMove;
  std::function<void()> OnActivate;
  // True lets the window be destroyed.
  std::function<bool()> OnClose;
  std::function<void(const std::string& text)> OnCopyData;
  std::function<void()> OnShowInstance;
  std::function<void(std::uint16_t event)> OnTray;
  std::function<void(int id)> OnCommand;
  std::function<void()> OnTaskbarReset;
};

// Colours are 0x00BBGGRR values.
struct TitleBar {
  bool Dark = false;
  std::uint32_t Caption = 0;
  std::uint32_t Text = 0;
  bool HasCaption = false;
  bool HasText = false;
  friend bool operator==(const TitleBar&, const TitleBar&) = default;
};

// An unscaled screen's dots per inch: window sizes are given in pixels of
// such a screen and scaled by the real DPI over this one.
inline constexpr int kDefaultDpi = 96;

// The menu item ID that stands for a separator.
inline constexpr int kMenuSeparator = 0;

struct MenuItem {
  int ID = kMenuSeparator;
  std::string Label;
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

// An icon made from one image of an ICO file. Handles are shared and
// immutable; an empty handle means "no icon".
struct IconImage {
  int Size = 0;         // the size it was made for, in pixels
  int SourceWidth = 0;  // width of the chosen directory entry (256 for 0)
  int BitCount = 0;
  std::vector<std::uint8_t> Data;  // the chosen image's bytes
};
using Icon = std::shared_ptr<const IconImage>;

// Tray icon mouse and balloon events delivered to OnTray.
inline constexpr std::uint16_t kTrayLeftButtonUp = 0x0202;
inline constexpr std::uint16_t kTrayLeftDoubleClick = 0x0203;
inline constexpr std::uint16_t kTrayRightButtonUp = 0x0205;
inline constexpr std::uint16_t kTrayBalloonClicked = 0x0405;

// Balloon icon flags.
inline constexpr int kBalloonInfo = 1;
inline constexpr int kBalloonWarning = 2;
inline constexpr int kBalloonError = 3;

}  // namespace kestru::win
