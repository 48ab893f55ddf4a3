#include "tests/support/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <utility>

#include "launcher/internal/fdio/process.h"

namespace kestru::testing {
namespace {

namespace fs = std::filesystem;

// The program's path on PATH, empty when it is not there.
std::string FindOnPath(const char* name) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= rest.size();) {
    const auto colon = rest.find(':', start);
    const std::string dir = rest.substr(start, colon - start);
    const fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

bool OnPath(const char* name) { return !FindOnPath(name).empty(); }

pid_t Spawn(const std::vector<std::string>& args) {
  const auto pid =
      fdio::Spawn({.program = args[0],
                   .argv = args,
                   .searchPath = true,
                   .fds = {{0, fdio::DevNull{}}, {1, fdio::DevNull{}}, {2, fdio::DevNull{}}}});
  return pid ? *pid : -1;
}

// Starts the server so that it ends with the thread that starts it, even
// when the test process is killed outright and runs no destructor: the
// kernel sends it SIGTERM (which lets it remove its lock file and socket).
// Everything the child needs is prepared before the fork, so the child runs
// only async-signal-safe calls.
pid_t SpawnTiedToUs(const std::vector<std::string>& args) {
  const std::string program = FindOnPath(args[0].c_str());
  if (program.empty()) return -1;
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) ::_exit(127);
  for (int fd : {0, 1, 2}) ::dup2(null, fd);
  if (null > 2) ::close(null);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGTERM, SIG_DFL);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Cookie() {
  unsigned char bytes[16];
  std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(bytes), 16);
  std::string hex;
  for (unsigned char b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

bool DisplayInUse(int n) {
  std::error_code ec;
  return fs::exists("/tmp/.X" + std::to_string(n) + "-lock", ec) ||
         fs::exists("/tmp/.X11-unix/X" + std::to_string(n), ec);
}

// An open display of the server, closed when it goes.
struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

std::expected<DisplayPtr, std::string> Open(const Xvfb& server) {
  // The server's cookie is read from its own authority file, never from the
  // user's.
  std::string saved;
  const char* old = std::getenv("XAUTHORITY");
  if (old) saved = old;
  ::setenv("XAUTHORITY", server.AuthFile().c_str(), 1);
  Display* d = XOpenDisplay(server.Display().c_str());
  if (old) {
    ::setenv("XAUTHORITY", saved.c_str(), 1);
  } else {
    ::unsetenv("XAUTHORITY");
  }
  if (!d) return std::unexpected("cannot open display " + server.Display());
  return DisplayPtr(d);
}

// While it lives, X errors are counted instead of ending the process (Xlib's
// default): a window the browser destroys between our listing and our
// reading of it answers BadWindow. The handler is process-wide; the walks
// run on one thread at a time.
class TolerateXErrors {
 public:
  explicit TolerateXErrors(Display* d) : d_(d) {
    XSync(d_, False);  // earlier requests' errors are not ours to hide
    errors_ = 0;
    previous_ = XSetErrorHandler(&Count);
  }
  ~TolerateXErrors() {
    XSync(d_, False);  // errors of our requests arrive while we still count them
    XSetErrorHandler(previous_);
  }
  TolerateXErrors(const TolerateXErrors&) = delete;
  TolerateXErrors& operator=(const TolerateXErrors&) = delete;

  // Errors so far, once every request sent has been answered.
  int Errors() {
    XSync(d_, False);
    return errors_;
  }

 private:
  static int Count(Display*, XErrorEvent*) {
    ++errors_;
    return 0;
  }
  static inline int errors_ = 0;
  Display* d_;
  XErrorHandler previous_ = nullptr;
};

std::string Title(Display* d, ::Window w) {
  const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      title = name;
      XFree(name);
    }
  }
  return title;
}

void Chunk(std::string& png, const char* type, const std::string& data) {
  const auto be32 = [&](std::uint32_t v) {
    for (int shift : {24, 16, 8, 0}) png.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  be32(static_cast<std::uint32_t>(data.size()));
  const std::string typed = std::string(type, 4) + data;
  png += typed;
  be32(static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

}  // namespace

bool XvfbInstalled() { return OnPath("Xvfb") && OnPath("xauth"); }

std::expected<Xvfb, std::string> Xvfb::Start(const std::string& dir, int width, int height) {
  if (!XvfbInstalled()) return std::unexpected(std::string("Xvfb or xauth is not installed"));
  const std::string auth = (fs::path(dir) / "Xauthority").string();
  std::ofstream(auth).close();
  ::chmod(auth.c_str(), 0600);
  const std::string cookie = Cookie();
  for (int n = 90; n < 400; ++n) {
    if (DisplayInUse(n)) continue;
    const std::string display = ":" + std::to_string(n);
    const pid_t add = Spawn({"xauth", "-f", auth, "add", display, ".", cookie});
    if (add < 0 || WaitExit(add) != 0) return std::unexpected(std::string("xauth failed"));
    const pid_t pid =
        SpawnTiedToUs({"Xvfb", display, "-auth", auth, "-nolisten", "tcp", "-screen", "0",
                       std::to_string(width) + "x" + std::to_string(height) + "x24"});
    if (pid < 0) return std::unexpected(std::string("cannot start Xvfb"));
    Xvfb server(display, auth, pid);
    // Up when a client gets in; a server that lost the race for the number
    // ends, and the next number is tried.
    for (int i = 0; i < 200; ++i) {
      if (auto d = Open(server)) return server;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        server.pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (server.pid_ > 0) return std::unexpected("Xvfb did not come up on " + display);
  }
  return std::unexpected(std::string("no free display number"));
}

Xvfb::Xvfb(Xvfb&& other) noexcept
    : display_(std::move(other.display_)),
      authFile_(std::move(other.authFile_)),
      pid_(std::exchange(other.pid_, -1)) {}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  WaitExit(pid_);
}

std::expected<std::vector<ScreenWindow>, std::string> TopLevelWindows(
    const Xvfb& server, const std::function<void()>& afterListing) {
  auto display = Open(server);
  if (!display) return std::unexpected(display.error());
  Display* d = display->get();
  TolerateXErrors tolerate(d);
  ::Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    return std::unexpected(std::string("cannot list the windows"));
  }
  if (afterListing) afterListing();
  std::vector<ScreenWindow> out;
  for (unsigned i = 0; i < count; ++i) {
    const int before = tolerate.Errors();
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs)) continue;
    if (attrs.map_state != IsViewable) continue;
    ScreenWindow shown{Title(d, children[i]), attrs.x, attrs.y, attrs.width, attrs.height, true};
    // Gone while its title was read.
    if (tolerate.Errors() != before) continue;
    out.push_back(std::move(shown));
  }
  if (children) XFree(children);
  return out;
}

std::expected<void, std::string> MoveResizeMainWindow(const Xvfb& server, int x, int y, int width,
                                                      int height) {
  auto display = Open(server);
  if (!display) return std::unexpected(display.error());
  Display* d = display->get();
  TolerateXErrors tolerate(d);
  ::Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    return std::unexpected(std::string("cannot list the windows"));
  }
  ::Window largest = 0;
  long area = 0;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    if (static_cast<long>(attrs.width) * attrs.height > area) {
      area = static_cast<long>(attrs.width) * attrs.height;
      largest = children[i];
    }
  }
  if (children) XFree(children);
  if (!largest) return std::unexpected(std::string("no window is shown"));
  const int before = tolerate.Errors();
  XMoveResizeWindow(d, largest, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (tolerate.Errors() != before) return std::unexpected(std::string("the window went away"));
  return {};
}

namespace {

std::expected<std::vector<KeyCode>, std::string> KeyCodes(Display* d,
                                                          const std::vector<std::string>& keys) {
  std::vector<KeyCode> codes;
  for (const auto& key : keys) {
    const KeySym sym = XStringToKeysym(key.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (code == 0) return std::unexpected("no key for " + key);
    codes.push_back(code);
  }
  return codes;
}

}  // namespace

std::expected<void, std::string> PressKeys(const Xvfb& server,
                                           const std::vector<std::string>& keys) {
  auto display = Open(server);
  if (!display) return std::unexpected(display.error());
  Display* d = display->get();
  auto codes = KeyCodes(d, keys);
  if (!codes) return std::unexpected(codes.error());
  for (KeyCode code : *codes) XTestFakeKeyEvent(d, code, True, CurrentTime);
  for (auto it = codes->rbegin(); it != codes->rend(); ++it) {
    XTestFakeKeyEvent(d, *it, False, CurrentTime);
  }
  XSync(d, False);
  return {};
}

std::expected<void, std::string> Click(const Xvfb& server, int x, int y,
                                       const std::vector<std::string>& modifiers, unsigned button) {
  auto display = Open(server);
  if (!display) return std::unexpected(display.error());
  Display* d = display->get();
  auto codes = KeyCodes(d, modifiers);
  if (!codes) return std::unexpected(codes.error());
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  for (KeyCode code : *codes) XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeButtonEvent(d, button, True, CurrentTime);
  XTestFakeButtonEvent(d, button, False, CurrentTime);
  for (auto it = codes->rbegin(); it != codes->rend(); ++it) {
    XTestFakeKeyEvent(d, *it, False, CurrentTime);
  }
  XSync(d, False);
  return {};
}

std::uint32_t ScreenImage::At(int x, int y) const {
  const std::size_t at = (static_cast<std::size_t>(y) * Width + x) * 3;
  return static_cast<std::uint32_t>(static_cast<unsigned char>(Rgb[at])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(Rgb[at + 1])) << 8 |
         static_cast<unsigned char>(Rgb[at + 2]);
}

std::expected<ScreenImage, std::string> CaptureScreen(const Xvfb& server) {
  auto display = Open(server);
  if (!display) return std::unexpected(display.error());
  Display* d = display->get();
  const int screen = DefaultScreen(d);
  ScreenImage out;
  out.Width = DisplayWidth(d, screen);
  out.Height = DisplayHeight(d, screen);
  XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(out.Width),
                            static_cast<unsigned>(out.Height), AllPlanes, ZPixmap);
  if (!image) return std::unexpected(std::string("cannot read the screen"));
  const auto part = [](unsigned long pixel, unsigned long mask) {
    if (mask == 0) return static_cast<char>(0);
    while ((mask & 1) == 0) {
      mask >>= 1;
      pixel >>= 1;
    }
    return static_cast<char>((pixel & mask) * 255 / mask);
  };
  out.Rgb.reserve(static_cast<std::size_t>(out.Width) * out.Height * 3);
  for (int y = 0; y < out.Height; ++y) {
    for (int x = 0; x < out.Width; ++x) {
      const unsigned long px = XGetPixel(image, x, y);
      out.Rgb.push_back(part(px, image->red_mask));
      out.Rgb.push_back(part(px, image->green_mask));
      out.Rgb.push_back(part(px, image->blue_mask));
    }
  }
  XDestroyImage(image);
  return out;
}

std::string EncodePng(const ScreenImage& image) {
  // Scanlines of filter type 0.
  std::string raw;
  const std::size_t row = static_cast<std::size_t>(image.Width) * 3;
  raw.reserve(static_cast<std::size_t>(image.Height) * (row + 1));
  for (int y = 0; y < image.Height; ++y) {
    raw.push_back('\0');
    raw.append(image.Rgb, static_cast<std::size_t>(y) * row, row);
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
            reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6);
  packed.resize(size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  for (auto v :
       {static_cast<std::uint32_t>(image.Width), static_cast<std::uint32_t>(image.Height)}) {
    for (int shift : {24, 16, 8, 0}) header.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", packed);
  Chunk(png, "IEND", "");
  return png;
}

std::expected<std::string, std::string> CaptureScreenPng(const Xvfb& server) {
  auto image = CaptureScreen(server);
  if (!image) return std::unexpected(image.error());
  return EncodePng(*image);
}

}  // namespace kestru::testing
