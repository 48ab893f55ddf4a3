#pragma once

// The one main window of the process, its message loop and the queue through
// which any thread hands work to the main thread. Linux has no native window
// here: the window is a model whose geometry and visibility the web view
// applies to the browser's window, and whose messages come from the event
// loop, the desktop seam and the single-instance socket.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/internal/win/desktop.h"
#include "launcher/internal/win/event_loop.h"
#include "launcher/internal/win/instance.h"
#include "launcher/internal/win/types.h"

namespace kestru::win {

// Messages the window procedure knows.
inline constexpr std::uint32_t kMsgNull = 0x0000;
inline constexpr std::uint32_t kMsgDestroy = 0x0002;
inline constexpr std::uint32_t kMsgMove = 0x0003;
inline constexpr std::uint32_t kMsgSize = 0x0005;
inline constexpr std::uint32_t kMsgActivate = 0x0006;
inline constexpr std::uint32_t kMsgClose = 0x0010;
inline constexpr std::uint32_t kMsgCopyData = 0x004A;
inline constexpr std::uint32_t kMsgCommand = 0x0111;
inline constexpr std::uint32_t kMsgMoving = 0x0216;
inline constexpr std::uint32_t kMsgDpiChanged = 0x02E0;
inline constexpr std::uint32_t kMsgDispatch = 0x8001;
inline constexpr std::uint32_t kMsgTray = 0x8002;

inline constexpr std::string_view kErrWindowExists = "win: window already created";

struct WindowConfig {
  std::string Key;  // instance key
  std::string Title;
  int MinW = 0;  // outer frame, 96-dpi pixels; 0 = none
  int MinH = 0;
  std::uint32_t Background = 0;  // 0x00BBGGRR
  Icon LargeIcon;                // empty: the system's default application icon
  Icon SmallIcon;                // empty: the large icon
};

class Window final : private DesktopEvents {
 public:
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Runs the message loop until the window has been destroyed. Closures
  // still queued when it ends are dropped (destroyed without running).
  void Run();
  // Any thread: runs `fn` on the main thread, in the order of the calls.
  // False once the message loop has ended: `fn` is then destroyed at once
  // without running, so a caller waiting for its work learns it never comes.
  bool Dispatch(std::function<void()> fn);
  // Main thread: handles messages until `done` holds or `timeout` passes
  // (nested waits that keep the main thread's messages flowing).
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Main thread: the window procedure.
  std::int64_t SendMessage(const Message& message);
  // Any thread.
  void PostMessage(Message message);

  std::uintptr_t Handle() const { return reinterpret_cast<std::uintptr_t>(this); }
  const std::string& ClassName() const { return className_; }
  std::uint32_t ShowMsg() const { return showMsg_; }
  std::uint32_t TaskbarCreatedMsg() const { return taskbarCreated_; }
  Desktop& desktop() const { return *desktop_; }

  void Show();
  void Hide();
  bool Visible() const { return visible_; }
  ShowState State() const { return state_; }
  // The user minimised, maximised or restored the window (the web view
  // reports what was done to the browser's window).
  void SetState(ShowState state);
  // Restores a minimised window to how it was before, else shows it.
  void BringToFront();
  // Any thread: asks the application (OnClose) through the message loop.
  void Close();
  void Destroy();
  bool Destroyed() const { return destroyed_; }
  void SetTitle(const std::string& title);
  const std::string& Title() const { return title_; }
  void SetMinSize(int w, int h);
  // The minimum tracking size in screen pixels, when there is one.
  std::optional<std::pair<int, int>> MinTrackSize() const;
  Rect Bounds() const { return bounds_; }
  // A maximised window given other bounds is shown normally with them.
  void SetBounds(int x, int y, int w, int h);
  Rect WorkArea() const;
  int DPI() const;
  int Scale(int v) const { return v * DPI() / kDefaultDpi; }
  void SetTitleBar(const TitleBar& bar);
  std::uint32_t Background() const { return background_; }
  const Icon& LargeIcon() const { return largeIcon_; }
  const Icon& SmallIcon() const { return smallIcon_; }

  // The web view's hook: called on the main thread after the window was
  // shown, hidden, raised, moved, sized or destroyed.
  void SetSurfaceObserver(std::function<void()> observer);

 private:
  friend std::expected<std::unique_ptr<Window>, std::string> NewWindow(const WindowConfig&,
                                                                       Callbacks,
                                                                       std::shared_ptr<Desktop>);
  Window(const WindowConfig& config, Callbacks cb, std::shared_ptr<Desktop> desktop,
         std::unique_ptr<EventLoop> loop);
  void Drain();
  void Activate();
  void SurfaceChanged();
  void TrayEvent(std::uint16_t event) override;
  void TaskbarCreated() override;

  Callbacks cb_;
  std::shared_ptr<Desktop> desktop_;
  std::unique_ptr<EventLoop> loop_;
  std::optional<InstanceEndpoint> endpoint_;
  std::string key_;
  std::string className_;
  std::string title_;
  int minW_ = 0;
  int minH_ = 0;
  std::uint32_t background_ = 0;
  Icon largeIcon_;
  Icon smallIcon_;
  std::uint32_t showMsg_ = 0;
  std::uint32_t taskbarCreated_ = 0;
  Rect bounds_;
  int dpi_ = 0;
  bool visible_ = false;
  ShowState state_ = ShowState::kNormal;
  // What a restore from minimised goes back to.
  ShowState restoreState_ = ShowState::kNormal;
  bool destroyed_ = false;
  TitleBar titleBar_;
  std::function<void()> surfaceObserver_;

  std::mutex queueMu_;
  std::vector<std::function<void()>> queue_;
  bool loopEnded_ = false;  // guarded by queueMu_
};

// Creates the process's main window, hidden. Only the first call in a
// process can succeed; later ones fail with "win: window already created",
// also after the first window is gone.
std::expected<std::unique_ptr<Window>, std::string> NewWindow(const WindowConfig& config,
                                                              Callbacks cb,
                                                              std::shared_ptr<Desktop> desktop);

}  // namespace kestru::win
