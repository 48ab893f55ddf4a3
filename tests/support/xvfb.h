#pragma once

// A private X server for headed tests: Xvfb on a free display number with
// its own authority file, stopped when the object goes, and by the kernel
// when the thread that started it ends (a test process killed outright
// included), so start it from the test's own thread. Also reads back what
// the screen shows (a PNG of the whole screen, the top-level windows).

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace kestru::testing {

class Xvfb {
 public:
  // Starts a server of `width` x `height` pixels; the authority file goes
  // into `dir`. An error when Xvfb or xauth is missing or does not start.
  static std::expected<Xvfb, std::string> Start(const std::string& dir, int width = 1600,
                                                int height = 1000);
  Xvfb(Xvfb&& other) noexcept;
  Xvfb& operator=(Xvfb&&) = delete;
  Xvfb(const Xvfb&) = delete;
  ~Xvfb();

  // ":N"
  const std::string& Display() const { return display_; }
  const std::string& AuthFile() const { return authFile_; }
  pid_t Pid() const { return pid_; }

 private:
  Xvfb(std::string display, std::string authFile, pid_t pid)
      : display_(std::move(display)), authFile_(std::move(authFile)), pid_(pid) {}
  std::string display_;
  std::string authFile_;
  pid_t pid_ = -1;
};

// True when the programs a headed run needs are installed.
bool XvfbInstalled();

struct ScreenWindow {
  std::string Title;  // _NET_WM_NAME, else WM_NAME
  int X = 0, Y = 0, Width = 0, Height = 0;
  bool Viewable = false;
};

// The mapped top-level windows of the display's root, bottom to top. A
// window that goes away while it is being read is left out. `afterListing`
// runs between listing the windows and reading them (tests destroy one
// there).
std::expected<std::vector<ScreenWindow>, std::string> TopLevelWindows(
    const Xvfb& server, const std::function<void()>& afterListing = {});

// Moves and sizes the largest mapped top-level window as a user (or a
// window manager) would.
std::expected<void, std::string> MoveResizeMainWindow(const Xvfb& server, int x, int y, int width,
                                                      int height);

// Real input through the XTEST extension, as from a keyboard and a mouse:
// the keys (X keysym names such as "Control_L", "r", "F5") are pressed in
// order and released in reverse.
std::expected<void, std::string> PressKeys(const Xvfb& server,
                                           const std::vector<std::string>& keys);
// A click of `button` (1 left, 4 and 5 the wheel) at a screen position,
// with `modifiers` held.
std::expected<void, std::string> Click(const Xvfb& server, int x, int y,
                                       const std::vector<std::string>& modifiers = {},
                                       unsigned button = 1);

// What the screen shows: RGB bytes, row by row.
struct ScreenImage {
  int Width = 0, Height = 0;
  std::string Rgb;
  // Red, green and blue of one pixel packed as 0xRRGGBB.
  std::uint32_t At(int x, int y) const;
};
std::expected<ScreenImage, std::string> CaptureScreen(const Xvfb& server);
std::string EncodePng(const ScreenImage& image);
// The whole screen as PNG bytes.
std::expected<std::string, std::string> CaptureScreenPng(const Xvfb& server);

}  // namespace kestru::testing
