// The Linux desktop against real programs: xdg-open (a stand-in script on a
// PATH the test controls), xmessage and the X server's work area (a private
// Xvfb, skipped when Xvfb is not installed).

#include "launcher/internal/win/linux_desktop.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/internal/fdio/process.h"
#include "launcher/internal/testsupport/testsupport.h"
#include "launcher/internal/win/dialogs.h"

namespace kestru::win {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::TempDir;

// Sets an environment variable for the life of the guard.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Polls `done` for up to a generous limit; true when it became true.
using testsupport::Eventually;

// A PATH holding only a stand-in xdg-open (and the shell's own tools): its
// target names what it does, "exit-N" exits with N and "linger" keeps running
// for a while, as xdg-open does while the program it started runs.
class FakeOpener {
 public:
  FakeOpener() {
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\n"
                                       "echo \"$1\" >> '"
                                    << (dir_.path() / "opened").string()
                                    << "'\n"
                                       "case \"$1\" in\n"
                                       "  exit-*) exit \"${1#exit-}\" ;;\n"
                                       "  linger) exec sleep 0.3 ;;\n"
                                       "esac\n"
                                       "exit 0\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    path_.emplace("PATH", bin.string() + ":/usr/bin:/bin");
  }
  std::vector<std::string> Opened() const {
    std::ifstream in(dir_.path() / "opened");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  TempDir dir_;
  std::optional<ScopedEnv> path_;
};

TEST(LinuxShellOpenTest, OpenerExitCodesBecomeShellResults) {
  FakeOpener opener;
  ScopedEnv no_display("DISPLAY", std::nullopt);
  LinuxDesktop desktop;
  struct Case {
    std::string target;
    std::optional<std::string> error;  // nothing: opened
  };
  const Case cases[] = {
      {"exit-0", std::nullopt},
      {"exit-1", "ShellExecute failed (1)"},  // syntax error
      {"exit-2", "ShellExecute failed (2)"},  // no such file, as the shell's "file not found"
      {"exit-3", "no application is registered for \"exit-3\""},  // no tool for the type
      {"exit-4", "ShellExecute failed (4)"},                      // the action failed
      {"exit-77", "ShellExecute failed (0)"},                     // outside the shell's error range
      {"linger", std::nullopt},  // still running after the wait counts as started
  };
  for (const auto& c : cases) {
    const auto opened = ShellOpen(desktop, c.target);
    if (!c.error) {
      EXPECT_TRUE(opened.has_value()) << c.target << ": " << opened.error();
    } else {
      ASSERT_FALSE(opened.has_value()) << c.target;
      EXPECT_EQ(opened.error(), *c.error) << c.target;
    }
  }
  std::vector<std::string> targets;
  for (const auto& c : cases) targets.push_back(c.target);
  EXPECT_EQ(opener.Opened(), targets);
  EXPECT_EQ(desktop.ShellOpened(), targets);
}

TEST(LinuxShellOpenTest, WithoutAnOpenerNothingIsRegistered) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  ScopedEnv no_display("DISPLAY", std::nullopt);
  LinuxDesktop desktop;
  const auto opened = ShellOpen(desktop, "https://front.example/");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "no application is registered for \"https://front.example/\"");
}

TEST(LinuxShellOpenTest, ConcurrentOpensFromManyThreads) {
  // Openers that outlive the wait are kept for collection and collected by
  // later calls on any thread; with no wait every opener is one of them.
  FakeOpener opener;
  ScopedEnv no_display("DISPLAY", std::nullopt);
  constexpr int kThreads = 8, kCalls = 12;
  {
    LinuxDesktop desktop(0ms);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&desktop, t] {
        for (int i = 0; i < kCalls; ++i) {
          EXPECT_EQ(desktop.ShellExecute((t + i) % 3 == 0 ? "exit-0" : "linger"), kShellOpenOk);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(desktop.ShellOpened().size(), static_cast<std::size_t>(kThreads * kCalls));
  }
  // Openers still starting up when their call returned record themselves soon after.
  EXPECT_TRUE(Eventually(
      [&] { return opener.Opened().size() == static_cast<std::size_t>(kThreads * kCalls); }));
}

// ---------------------------------------------------------------------------
// A private X server, and just enough of Xlib and XTest to play the user.

class Xvfb {
 public:
  // Starts Xvfb on a free display; running() is false when it cannot.
  Xvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const auto pid = fdio::Spawn(
        {.program = "Xvfb",
         .argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                  "-noreset"},
         .searchPath = true,
         .fds = {{3, fdio::CopyOf{fds[1]}}, {1, fdio::DevNull{}}, {2, fdio::DevNull{}}}});
    ::close(fds[1]);
    if (!pid) {
      ::close(fds[0]);
      return;
    }
    pid_ = *pid;
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Sets a root window property with xprop, as a window manager or desktop
// session would.
void SetRootProperty(const std::string& name, const std::string& format, const std::string& value) {
  const std::string command =
      "xprop -root -format " + name + " " + format + " -set " + name + " '" + value + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class XClient {
 public:
  XClient() {
    x11_ = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    xtst_ = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!x11_ || !xtst_) return;
    open_ = Bind<void* (*)(const char*)>(x11_, "XOpenDisplay");
    close_ = Bind<int (*)(void*)>(x11_, "XCloseDisplay");
    root_ = Bind<unsigned long (*)(void*)>(x11_, "XDefaultRootWindow");
    query_tree_ = Bind<int (*)(void*, unsigned long, unsigned long*, unsigned long*,
                               unsigned long**, unsigned*)>(x11_, "XQueryTree");
    fetch_name_ = Bind<int (*)(void*, unsigned long, char**)>(x11_, "XFetchName");
    get_geometry_ = Bind<int (*)(void*, unsigned long, unsigned long*, int*, int*, unsigned*,
                                 unsigned*, unsigned*, unsigned*)>(x11_, "XGetGeometry");
    translate_ =
        Bind<int (*)(void*, unsigned long, unsigned long, int, int, int*, int*, unsigned long*)>(
            x11_, "XTranslateCoordinates");
    free_ = Bind<int (*)(void*)>(x11_, "XFree");
    flush_ = Bind<int (*)(void*)>(x11_, "XSync");
    motion_ = Bind<int (*)(void*, int, int, int, unsigned long)>(xtst_, "XTestFakeMotionEvent");
    button_ = Bind<int (*)(void*, unsigned, int, unsigned long)>(xtst_, "XTestFakeButtonEvent");
    if (open_) display_ = open_(nullptr);
  }
  ~XClient() {
    if (display_) close_(display_);
    if (xtst_) ::dlclose(xtst_);
    if (x11_) ::dlclose(x11_);
  }
  bool ok() const { return display_ != nullptr; }

  struct Box {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
  };

  // The top-level window titled `title`, if shown.
  std::optional<unsigned long> FindTopLevel(const std::string& title) {
    for (const unsigned long w : Children(root_(display_))) {
      char* name = nullptr;
      if (fetch_name_(display_, w, &name) != 0 && name != nullptr) {
        const bool match = title == name;
        free_(name);
        if (match) return w;
      }
    }
    return std::nullopt;
  }

  // The buttons of an xmessage window, left to right: the widgets in its
  // bottom row.
  std::vector<Box> Buttons(unsigned long top_level) {
    std::vector<Box> boxes;
    for (const unsigned long form : Children(top_level)) {
      for (const unsigned long w : Children(form)) boxes.push_back(AbsoluteBox(w));
    }
    if (boxes.empty()) return boxes;
    const int bottom =
        std::max_element(boxes.begin(), boxes.end(), [](auto& a, auto& b) { return a.y < b.y; })->y;
    // The default button's wider border moves its inside by a pixel or two.
    std::erase_if(boxes, [&](const Box& b) { return bottom - b.y > 4; });
    std::sort(boxes.begin(), boxes.end(), [](auto& a, auto& b) { return a.x < b.x; });
    return boxes;
  }

  // A left click in the middle of `box`, the pointer coming from outside so
  // that the widget sees it enter.
  void Click(const Box& box) {
    motion_(display_, -1, 0, 0, 0);
    motion_(display_, -1, box.x + static_cast<int>(box.width / 2),
            box.y + static_cast<int>(box.height / 2), 0);
    button_(display_, 1, 1, 0);
    button_(display_, 1, 0, 0);
    flush_(display_);
  }

  Box AbsoluteBox(unsigned long w) {
    Box box;
    unsigned long root = 0, child = 0;
    int x = 0, y = 0;
    unsigned border = 0, depth = 0;
    get_geometry_(display_, w, &root, &x, &y, &box.width, &box.height, &border, &depth);
    translate_(display_, w, root, 0, 0, &box.x, &box.y, &child);
    return box;
  }

 private:
  template <typename Fn>
  static Fn Bind(void* lib, const char* name) {
    return reinterpret_cast<Fn>(::dlsym(lib, name));
  }
  std::vector<unsigned long> Children(unsigned long w) {
    unsigned long root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    std::vector<unsigned long> out;
    if (query_tree_(display_, w, &root, &parent, &children, &count) != 0 && children) {
      out.assign(children, children + count);
      free_(children);
    }
    return out;
  }

  void* x11_ = nullptr;
  void* xtst_ = nullptr;
  void* display_ = nullptr;
  void* (*open_)(const char*) = nullptr;
  int (*close_)(void*) = nullptr;
  unsigned long (*root_)(void*) = nullptr;
  int (*query_tree_)(void*, unsigned long, unsigned long*, unsigned long*, unsigned long**,
                     unsigned*) = nullptr;
  int (*fetch_name_)(void*, unsigned long, char**) = nullptr;
  int (*get_geometry_)(void*, unsigned long, unsigned long*, int*, int*, unsigned*, unsigned*,
                       unsigned*, unsigned*) = nullptr;
  int (*translate_)(void*, unsigned long, unsigned long, int, int, int*, int*,
                    unsigned long*) = nullptr;
  int (*free_)(void*) = nullptr;
  int (*flush_)(void*) = nullptr;
  int (*motion_)(void*, int, int, int, unsigned long) = nullptr;
  int (*button_)(void*, unsigned, int, unsigned long) = nullptr;
};

// Ends this process's children running `comm`.
void KillChildrenNamed(const std::string& comm) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto open = stat.find(" ("), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (stat.substr(open + 2, close - open - 2) != comm) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == ::getpid()) ::kill(std::atoi(stat.c_str()), SIGKILL);
  }
}

class RealDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.running()) GTEST_SKIP() << "Xvfb is not installed or did not start";
    display_.emplace("DISPLAY", xvfb_.display());
    wayland_.emplace("WAYLAND_DISPLAY", std::nullopt);
  }

  Xvfb xvfb_;
  std::optional<ScopedEnv> display_;
  std::optional<ScopedEnv> wayland_;
};

TEST_F(RealDisplayTest, WorkAreaAndDpiComeFromTheXServer) {
  // A bare server: the whole screen and the default DPI.
  {
    LinuxDesktop desktop;
    EXPECT_TRUE(desktop.Headed());
    EXPECT_EQ(desktop.WorkArea(), (Rect{0, 0, 1024, 768}));
    EXPECT_EQ(desktop.Dpi(), 96);
  }
  // A session that reserves a panel at the top and asks for 144 dpi.
  SetRootProperty("_NET_WORKAREA", "32c", "0, 24, 1024, 720");
  SetRootProperty("RESOURCE_MANAGER", "8s", "Xft.dpi:\t144\n");
  LinuxDesktop desktop;
  EXPECT_EQ(desktop.WorkArea(), (Rect{0, 24, 1024, 744}));
  EXPECT_EQ(desktop.Dpi(), 144);
}

TEST_F(RealDisplayTest, MessageBoxesAreAnsweredThroughXmessage) {
  if (std::system("command -v xmessage >/dev/null") != 0) GTEST_SKIP() << "xmessage is missing";
  XClient x;
  ASSERT_TRUE(x.ok()) << "cannot drive the X server (libX11, libXtst)";
  struct Case {
    const char* name;
    MessageBoxButtons buttons;
    bool press_cancel;
    std::size_t want_buttons;
    bool want;
  };
  const Case cases[] = {
      {"alert, OK", MessageBoxButtons::kOk, false, 1, true},
      {"question, OK", MessageBoxButtons::kOkCancel, false, 2, true},
      {"question, Cancel", MessageBoxButtons::kOkCancel, true, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxDesktop desktop;
    const std::string caption = std::string("Kestru test: ") + c.name;
    auto answer = std::async(std::launch::async, [&] {
      return desktop.MessageBox({.Text = "-geometry 1x1 is text, not an option",
                                 .Caption = caption,
                                 .Buttons = c.buttons});
    });
    // The window may still be laid out when first seen, so the user acts
    // again until the answer comes.
    const bool answered = Eventually([&] {
      const auto window = x.FindTopLevel(caption);
      if (!window) return false;
      const auto buttons = x.Buttons(*window);
      if (buttons.size() != c.want_buttons) return false;
      x.Click(c.press_cancel ? buttons.back() : buttons.front());
      return answer.wait_for(200ms) == std::future_status::ready;
    });
    if (!answered) {
      // Let the box go, so that the waiting call returns.
      KillChildrenNamed("xmessage");
      FAIL() << "the message box was not answered";
    }
    EXPECT_EQ(answer.get(), c.want);
    ASSERT_EQ(desktop.MessageBoxes().size(), 1u);
    EXPECT_EQ(desktop.MessageBoxes()[0].Request.Caption, caption);
  }
}

}  // namespace
}  // namespace kestru::win
