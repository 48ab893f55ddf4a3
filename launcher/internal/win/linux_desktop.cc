#include "launcher/internal/win/linux_desktop.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "launcher/internal/fdio/process.h"

namespace kestru::win {
namespace {

// The opener's exit status when no program handles the type.
constexpr int kOpenerNoProgram = 3;

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// The few X library entry points we need, bound at run time so that the
// launcher neither links against nor requires the library.
struct X11 {
  using Display = void;
  using OpenDisplay = Display* (*)(const char*);
  using CloseDisplay = int (*)(Display*);
  using DefaultScreen = int (*)(Display*);
  using DefaultRootWindow = unsigned long (*)(Display*);
  using DisplaySize = int (*)(Display*, int);
  using InternAtom = unsigned long (*)(Display*, const char*, int);
  using GetWindowProperty = int (*)(Display*, unsigned long, unsigned long, long, long, int,
                                    unsigned long, unsigned long*, int*, unsigned long*,
                                    unsigned long*, unsigned char**);
  using Free = int (*)(void*);
  using ResourceManagerString = char* (*)(Display*);
};

template <typename Fn>
Fn Bind(void* lib, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(lib, name));
}

int DpiFromResources(const char* resources) {
  if (!resources) return 0;
  const char* at = std::strstr(resources, "Xft.dpi:");
  if (!at) return 0;
  return static_cast<int>(std::strtod(at + 8, nullptr) + 0.5);
}

std::optional<pid_t> Spawn(const std::vector<std::string>& args, int stdinFd) {
  fdio::ChildFdSource input = fdio::DevNull{};
  if (stdinFd >= 0) input = fdio::CopyOf{stdinFd};
  const auto pid =
      fdio::Spawn({.program = args[0], .argv = args, .searchPath = true, .fds = {{0, input}}});
  if (!pid) return std::nullopt;
  return *pid;
}

// The exit status, or nothing when the program still runs after `wait`.
std::optional<int> WaitExit(pid_t pid, std::optional<std::chrono::milliseconds> wait) {
  const auto deadline =
      std::chrono::steady_clock::now() + wait.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, wait ? WNOHANG : 0);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (r < 0 && errno != EINTR) return 128;
    if (wait && std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

bool DisplayPresent() { return EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY"); }

std::optional<ScreenGeometry> QueryX11Geometry() {
  if (!EnvSet("DISPLAY")) return std::nullopt;
  void* lib = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return std::nullopt;
  const auto open = Bind<X11::OpenDisplay>(lib, "XOpenDisplay");
  const auto close = Bind<X11::CloseDisplay>(lib, "XCloseDisplay");
  const auto screenOf = Bind<X11::DefaultScreen>(lib, "XDefaultScreen");
  const auto rootOf = Bind<X11::DefaultRootWindow>(lib, "XDefaultRootWindow");
  const auto width = Bind<X11::DisplaySize>(lib, "XDisplayWidth");
  const auto height = Bind<X11::DisplaySize>(lib, "XDisplayHeight");
  const auto intern = Bind<X11::InternAtom>(lib, "XInternAtom");
  const auto property = Bind<X11::GetWindowProperty>(lib, "XGetWindowProperty");
  const auto xfree = Bind<X11::Free>(lib, "XFree");
  const auto resources = Bind<X11::ResourceManagerString>(lib, "XResourceManagerString");
  std::optional<ScreenGeometry> result;
  if (open && close && screenOf && rootOf && width && height && intern && property && xfree) {
    if (X11::Display* display = open(nullptr)) {
      ScreenGeometry g;
      g.Headed = true;
      const int screen = screenOf(display);
      g.WorkArea = {0, 0, width(display, screen), height(display, screen)};
      unsigned long type = 0, items = 0, after = 0;
      int format = 0;
      unsigned char* data = nullptr;
      const unsigned long atom = intern(display, "_NET_WORKAREA", 1);
      if (atom != 0 &&
          property(display, rootOf(display), atom, 0, 4, 0, 0, &type, &format, &items, &after,
                   &data) == 0 &&
          data && format == 32 && items >= 4) {
        const long* v = reinterpret_cast<const long*>(data);
        g.WorkArea = {static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[1]),
                      static_cast<std::int32_t>(v[0] + v[2]),
                      static_cast<std::int32_t>(v[1] + v[3])};
      }
      if (data) xfree(data);
      const int dpi = resources ? DpiFromResources(resources(display)) : 0;
      g.Dpi = dpi > 0 ? dpi : kDefaultDpi;
      close(display);
      result = g;
    }
  }
  ::dlclose(lib);
  return result;
}

namespace {

ScreenGeometry InitialGeometry() {
  if (!DisplayPresent()) return {};
  if (auto g = QueryX11Geometry()) return *g;
  return {kDefaultWorkArea, kDefaultDpi, true};
}

}  // namespace

LinuxDesktop::LinuxDesktop(std::chrono::milliseconds opener_wait)
    : geometry_(InitialGeometry()), openerWait_(opener_wait) {}

LinuxDesktop::~LinuxDesktop() { ReapFinished(); }

bool LinuxDesktop::Headed() const { return geometry_.Headed; }
Rect LinuxDesktop::WorkArea() { return geometry_.WorkArea; }
int LinuxDesktop::Dpi() { return geometry_.Dpi; }

// Nothing on Linux raises tray events or re-creates a taskbar; the binding is
// kept only so that detaching is well defined.
void LinuxDesktop::Bind(DesktopEvents* events) {
  std::lock_guard lock(mu_);
  events_ = events;
}

// No file dialog: always cancelled.
std::optional<std::string> LinuxDesktop::OpenFile(const OpenFileRequest&) { return std::nullopt; }

// No tray: the icon is only remembered, so that changing or removing one
// never added fails as the shell's would.
bool LinuxDesktop::NotifyIcon(TrayAction action, const TrayRecord&) {
  std::lock_guard lock(mu_);
  switch (action) {
    case TrayAction::kAdd:
      trayAdded_ = true;
      return true;
    case TrayAction::kModify:
      return trayAdded_;
    case TrayAction::kDelete:
      return std::exchange(trayAdded_, false);
  }
  return false;
}

// No pop-up menu: nothing is chosen.
int LinuxDesktop::TrackPopupMenu(const std::vector<MenuItem>&) { return 0; }

// The window manager decides stacking; nothing to ask for.
void LinuxDesktop::Raise() {}

// Title-bar attributes are kept, as no window manager is asked for them.
bool LinuxDesktop::HasWindowAttributes() const { return true; }
bool LinuxDesktop::SetWindowAttribute(int attribute, std::uint32_t value) {
  std::lock_guard lock(mu_);
  attributes_[attribute] = value;
  return true;
}

void LinuxDesktop::EnableDpiAwareness() {
  std::lock_guard lock(mu_);
  dpiAware_ = true;
}

std::vector<ShownMessageBox> LinuxDesktop::MessageBoxes() const {
  std::lock_guard lock(mu_);
  return shown_;
}

std::vector<std::string> LinuxDesktop::ShellOpened() const {
  std::lock_guard lock(mu_);
  return shellOpened_;
}

bool LinuxDesktop::MessageBox(const MessageBoxRequest& request) {
  // Without a user to ask, an alert is acknowledged and a question declined.
  const bool fallback = request.Buttons == MessageBoxButtons::kOk;
  {
    std::lock_guard lock(mu_);
    shown_.push_back({request, fallback});
  }
  if (!Headed()) return fallback;
  // The text goes through a pipe so that nothing in it is read as an option.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fallback;
  std::vector<std::string> args{
      "xmessage", "-center",
      "-title",   request.Caption,
      "-buttons", request.Buttons == MessageBoxButtons::kOkCancel ? "OK:0,Cancel:1" : "OK:0",
      "-default", "OK",
      "-file",    "-"};
  const auto pid = Spawn(args, fds[0]);
  ::close(fds[0]);
  if (pid) {
    const std::string& text = request.Text;
    [[maybe_unused]] auto n = ::write(fds[1], text.data(), text.size());
  }
  ::close(fds[1]);
  if (!pid) return fallback;
  const auto status = WaitExit(*pid, std::nullopt);
  return status && *status == 0;
}

int LinuxDesktop::ShellExecute(const std::string& target) {
  {
    std::lock_guard lock(mu_);
    shellOpened_.push_back(target);
  }
  ReapFinished();
  const auto pid = Spawn({"xdg-open", target}, -1);
  if (!pid) return kShellNoAssociation;
  const auto status = WaitExit(*pid, openerWait_);
  if (!status) {
    std::lock_guard lock(openersMu_);
    openers_.push_back(*pid);
    return kShellOpenOk;
  }
  switch (*status) {
    case 0:
      return kShellOpenOk;
    case kOpenerNoProgram:
      return kShellNoAssociation;
    default:
      return *status > 0 && *status <= kShellOpenLastError ? *status : 0;
  }
}

void LinuxDesktop::ReapFinished() {
  // Taken out under the lock and collected outside it; those still running
  // go back.
  std::vector<pid_t> pending;
  {
    std::lock_guard lock(openersMu_);
    pending.swap(openers_);
  }
  std::erase_if(pending, [](pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) != 0;
  });
  if (pending.empty()) return;
  std::lock_guard lock(openersMu_);
  openers_.insert(openers_.end(), pending.begin(), pending.end());
}

std::shared_ptr<Desktop> NewSystemDesktop() { return std::make_shared<LinuxDesktop>(); }

}  // namespace kestru::win
