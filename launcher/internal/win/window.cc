#include "launcher/internal/win/window.h"

namespace kestru::win {
namespace detail {

// Set by the first successful NewWindow and never cleared by the product:
// a process has one main window in its life.
std::atomic<bool> g_window_created{false};

}  // namespace detail
namespace {

std::atomic<Window*> g_window{nullptr};

}  // namespace

std::expected<std::unique_ptr<Window>, std::string> NewWindow(const WindowConfig& config,
                                                              Callbacks cb,
                                                              std::shared_ptr<Desktop> desktop) {
  if (detail::g_window_created.load()) return std::unexpected(std::string(kErrWindowExists));
  auto loop = EventLoop::Create();
  if (!loop) return std::unexpected(loop.error());
  std::unique_ptr<Window> window(
      new Window(config, std::move(cb), std::move(desktop), std::move(*loop)));
  Window* expected = nullptr;
  if (!g_window.compare_exchange_strong(expected, window.get())) {
    return std::unexpected(std::string(kErrWindowExists));
  }
  detail::g_window_created.store(true);
  // The socket is how a second start finds this window; without it the
  // window still works, it only cannot be handed a URL.
  if (auto endpoint = InstanceEndpoint::Listen(config.Key)) {
    window->endpoint_.emplace(std::move(*endpoint));
    Window* w = window.get();
    w->loop_->Watch(w->endpoint_->fd(), [w] {
      w->endpoint_->ServeOne([w](const Message& m) { return w->SendMessage(m); },
                             [w](Message m) {
                               // Other processes may only ask us to show ourselves.
                               if (m.ID == w->showMsg_) w->PostMessage(std::move(m));
                             });
    });
  }
  window->desktop_->Bind(window.get());
  return window;
}

Window::Window(const WindowConfig& config, Callbacks cb, std::shared_ptr<Desktop> desktop,
               std::unique_ptr<EventLoop> loop)
    : cb_(std::move(cb)),
      desktop_(std::move(desktop)),
      loop_(std::move(loop)),
      key_(config.Key),
      className_(std::string(kClassPrefix) + config.Key),
      title_(config.Title),
      minW_(config.MinW),
      minH_(config.MinH),
      background_(config.Background),
      largeIcon_(config.LargeIcon),
      smallIcon_(config.SmallIcon ? config.SmallIcon : config.LargeIcon),
      showMsg_(ShowInstanceMessage(config.Key)),
      taskbarCreated_(RegisterMessage("TaskbarCreated")) {
  dpi_ = desktop_->Dpi();
  const int width = Scale(minW_);
  const int height = Scale(minH_);
  const Rect work = desktop_->WorkArea();
  const int left = work.Left + (work.Width() - width) / 2;
  const int top = work.Top + (work.Height() - height) / 2;
  bounds_ = {left, top, left + width, top + height};
}

Window::~Window() {
  desktop_->Bind(nullptr);
  if (endpoint_) loop_->Unwatch(endpoint_->fd());
  Window* self = this;
  g_window.compare_exchange_strong(self, nullptr);
}

void Window::Run() {
  Message m;
  while (loop_->Next(m) == EventLoop::Wait::kMessage) SendMessage(m);
  std::vector<std::function<void()>> stranded;
  {
    std::lock_guard lock(queueMu_);
    loopEnded_ = true;
    stranded.swap(queue_);
  }
  // Destroyed outside the lock: a closure's captures may run code of their own.
  stranded.clear();
}

bool Window::Dispatch(std::function<void()> fn) {
  bool accepted = false;
  bool wasEmpty = false;
  {
    std::lock_guard lock(queueMu_);
    if (!loopEnded_) {
      accepted = true;
      wasEmpty = queue_.empty();
      queue_.push_back(std::move(fn));
    }
  }
  if (!accepted) {
    // Nothing will ever run it; let it go now, outside the lock.
    fn = nullptr;
    return false;
  }
  if (wasEmpty) PostMessage(MakeMessage(kMsgDispatch));
  return true;
}

void Window::Drain() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(queueMu_);
    batch.swap(queue_);
  }
  for (auto& fn : batch) fn();
}

bool Window::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Message m;
  while (!done()) {
    if (loop_->Next(m, deadline) != EventLoop::Wait::kMessage) return done();
    SendMessage(m);
  }
  return true;
}

void Window::PostMessage(Message message) { loop_->Post(std::move(message)); }

std::int64_t Window::SendMessage(const Message& m) {
  if (m.ID == kMsgDispatch) {
    Drain();
    return 0;
  }
  if (m.ID == kMsgTray) {
    if (cb_.OnTray) cb_.OnTray(static_cast<std::uint16_t>(m.LParam & 0xFFFF));
    return 0;
  }
  if (m.ID == showMsg_) {
    if (cb_.OnShowInstance) cb_.OnShowInstance();
    return 0;
  }
  if (m.ID == taskbarCreated_) {
    if (cb_.OnTaskbarReset) cb_.OnTaskbarReset();
    return 0;
  }
  switch (m.ID) {
    case kMsgDestroy:
      loop_->PostQuit();
      return 0;
    case kMsgMove:
    case kMsgMoving:
      if (cb_.OnMove) cb_.OnMove();
      return 0;
    case kMsgSize:
      if (cb_.OnResize) cb_.OnResize();
      return 0;
    case kMsgActivate:
      if ((m.WParam & 0xFFFF) != 0 && cb_.OnActivate) cb_.OnActivate();
      return 0;
    case kMsgClose:
      if (!cb_.OnClose || cb_.OnClose()) Destroy();
      return 0;
    case kMsgCopyData:
      if (m.Data && m.Data->size() > 1 && cb_.OnCopyData) {
        const std::string& bytes = *m.Data;
        cb_.OnCopyData(bytes.substr(0, bytes.find('\0')));
      }
      return 1;
    case kMsgCommand:
      if (m.LParam == 0 && cb_.OnCommand) cb_.OnCommand(static_cast<int>(m.WParam & 0xFFFF));
      return 0;
    case kMsgDpiChanged:
      if (const int dpi = static_cast<int>(m.WParam & 0xFFFF); dpi > 0) dpi_ = dpi;
      if (m.Bounds) SetBounds(m.Bounds->Left, m.Bounds->Top, m.Bounds->Width(), m.Bounds->Height());
      return 0;
    default:
      return 0;
  }
}

void Window::Activate() { SendMessage(MakeMessage(kMsgActivate, 1)); }

void Window::SurfaceChanged() {
  if (surfaceObserver_) surfaceObserver_();
}

// Shown normally: neither minimised nor maximised.
void Window::Show() {
  const bool wasVisible = visible_;
  visible_ = true;
  state_ = ShowState::kNormal;
  if (!wasVisible) Activate();
  SurfaceChanged();
}

void Window::Hide() {
  visible_ = false;
  SurfaceChanged();
}

void Window::SetState(ShowState state) {
  if (state == state_) return;
  if (state == ShowState::kMinimized) restoreState_ = state_;
  state_ = state;
  SurfaceChanged();
}

void Window::BringToFront() {
  visible_ = true;
  if (state_ == ShowState::kMinimized) state_ = restoreState_;
  Activate();
  desktop_->Raise();
  SurfaceChanged();
}

void Window::Close() { PostMessage(MakeMessage(kMsgClose)); }

void Window::Destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  visible_ = false;
  if (endpoint_) {
    loop_->Unwatch(endpoint_->fd());
    endpoint_.reset();
  }
  SendMessage(MakeMessage(kMsgDestroy));
  SurfaceChanged();
}

void Window::SetTitle(const std::string& title) { title_ = title; }

void Window::SetMinSize(int w, int h) {
  minW_ = w;
  minH_ = h;
}

std::optional<std::pair<int, int>> Window::MinTrackSize() const {
  if (minW_ <= 0 && minH_ <= 0) return std::nullopt;
  return std::pair{Scale(minW_), Scale(minH_)};
}

void Window::SetBounds(int x, int y, int w, int h) {
  if (const auto min = MinTrackSize()) {
    w = std::max(w, min->first);
    h = std::max(h, min->second);
  }
  const Rect next{x, y, x + w, y + h};
  // Placed by the application, a maximised window takes the size given.
  if (state_ == ShowState::kMaximized && next != bounds_) state_ = ShowState::kNormal;
  const bool moved = next.Left != bounds_.Left || next.Top != bounds_.Top;
  const bool sized = next.Width() != bounds_.Width() || next.Height() != bounds_.Height();
  bounds_ = next;
  if (moved) SendMessage(MakeMessage(kMsgMove));
  if (sized) SendMessage(MakeMessage(kMsgSize));
  if (moved || sized) SurfaceChanged();
}

Rect Window::WorkArea() const { return desktop_->WorkArea(); }

int Window::DPI() const { return dpi_ > 0 ? dpi_ : kDefaultDpi; }

void Window::SetTitleBar(const TitleBar& bar) {
  titleBar_ = bar;
  if (!desktop_->HasWindowAttributes()) return;
  if (bar.Dark && !desktop_->SetWindowAttribute(kAttrImmersiveDarkMode, 1)) {
    desktop_->SetWindowAttribute(kAttrImmersiveDarkModeOld, 1);
  }
  if (bar.HasCaption) {
    desktop_->SetWindowAttribute(kAttrCaptionColor, bar.Caption);
    desktop_->SetWindowAttribute(kAttrBorderColor, bar.Caption);
  }
  if (bar.HasText) desktop_->SetWindowAttribute(kAttrTextColor, bar.Text);
}

void Window::SetSurfaceObserver(std::function<void()> observer) {
  surfaceObserver_ = std::move(observer);
}

void Window::TrayEvent(std::uint16_t event) { PostMessage(MakeMessage(kMsgTray, 0, event)); }

void Window::TaskbarCreated() { PostMessage(MakeMessage(taskbarCreated_)); }

}  // namespace kestru::win
