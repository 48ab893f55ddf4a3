#include "launcher/internal/webview/chromium_launch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/fdio/process.h"

extern char** environ;

namespace kestru::webview {
namespace {

namespace fs = std::filesystem;

// "%XX" for every byte outside the unreserved set.
std::string PercentEncode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> FindBrowser(const std::string& folder) {
  static const char* kNames[] = {"chromium", "chrome", "chromium-browser"};
  auto executable = [](const fs::path& p) {
    return ::access(p.c_str(), X_OK) == 0 && !fs::is_directory(p);
  };
  if (!folder.empty()) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      return std::unexpected("browser folder does not exist: " + folder);
    }
    for (const char* name : kNames) {
      if (executable(fs::path(folder) / name)) return (fs::path(folder) / name).string();
    }
    return std::unexpected("no browser in folder: " + folder);
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  for (const char* name : kNames) {
    std::string_view rest = dirs;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (dir.empty()) continue;
      const fs::path candidate = fs::path(dir) / name;
      if (executable(candidate)) return candidate.string();
    }
  }
  return std::unexpected(std::string("browser not found: chromium is not on the path"));
}

namespace {

// Moves `fd` above the range the child's descriptors 0 to 4 are mapped to.
int Lift(int fd) {
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return lifted;
}

std::vector<std::string> Environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    if (!overrides.contains(std::string(name))) env.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

std::vector<std::string> BrowserArgs(const std::string& browser, const EngineConfig& config) {
  const fs::path profile = fs::path(config.DataPath) / "EBWebView";
  std::vector<std::string> args{browser};
  args.insert(args.end(), config.Args.begin(), config.Args.end());
  args.push_back("--remote-debugging-pipe");
  args.push_back("--user-data-dir=" + profile.string());
  args.push_back("--disable-pinch");
  args.push_back("--overscroll-history-navigation=0");
  if (config.Headless) {
    args.push_back("--headless=new");
    args.push_back("about:blank");
  } else {
    // Application mode: one window without tabs, address bar or browser
    // menus. The browser ignores it for about:blank and opens a tabbed
    // window instead, so the first document is a data URL carrying the
    // window's title.
    // Where the window model has the window, from the first frame on.
    if (config.Bounds.Width() > 0 && config.Bounds.Height() > 0) {
      args.push_back(fmt::format("--window-position={},{}", config.Bounds.Left, config.Bounds.Top));
      args.push_back(
          fmt::format("--window-size={},{}", config.Bounds.Width(), config.Bounds.Height()));
    }
    args.push_back("--app=data:text/html," +
                   PercentEncode("<title>" + EscapeHtml(config.Title) + "</title>"));
  }
  return args;
}

std::expected<BrowserProcess, std::string> StartBrowser(const std::string& browser,
                                                        const EngineConfig& config) {
  int toBrowser[2], fromBrowser[2], output[2];
  if (::pipe2(toBrowser, O_CLOEXEC) != 0) return std::unexpected(fdio::ErrnoText(errno));
  if (::pipe2(fromBrowser, O_CLOEXEC) != 0) {
    ::close(toBrowser[0]);
    ::close(toBrowser[1]);
    return std::unexpected(fdio::ErrnoText(errno));
  }
  if (::pipe2(output, O_CLOEXEC) != 0) {
    for (int fd : {toBrowser[0], toBrowser[1], fromBrowser[0], fromBrowser[1]}) ::close(fd);
    return std::unexpected(fdio::ErrnoText(errno));
  }
  const int childIn = Lift(toBrowser[0]), childOut = Lift(fromBrowser[1]);
  const int childLog = Lift(output[1]);

  const auto pid = fdio::Spawn({
      .program = browser,
      .argv = BrowserArgs(browser, config),
      .env = Environment(config.Env),
      .fds = {{0, fdio::DevNull{}},
              {1, fdio::CopyOf{childLog}},
              {2, fdio::CopyOf{childLog}},
              {3, fdio::CopyOf{childIn}},
              {4, fdio::CopyOf{childOut}}},
      // Its own process group, so that stopping it takes every helper process.
      .newProcessGroup = true,
  });
  ::close(childIn);
  ::close(childOut);
  ::close(childLog);
  if (!pid) {
    ::close(toBrowser[1]);
    ::close(fromBrowser[0]);
    ::close(output[0]);
    return std::unexpected(fdio::ErrnoText("cannot start " + browser, pid.error()));
  }
  BrowserProcess started;
  started.pid = *pid;
  started.toBrowser = toBrowser[1];
  started.fromBrowser = fromBrowser[0];
  started.output = output[0];
  return started;
}

}  // namespace kestru::webview
