#include "launcher/internal/app/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/json/read.h"
#include "launcher/internal/json/value.h"
#include "launcher/internal/text/text.h"
#include "launcher/internal/webview/engine.h"

namespace kestru::app {
namespace fs = std::filesystem;

namespace {

// These files live in a folder other local users might reach; a link planted
// in their place is never followed (O_NOFOLLOW fails on it).
constexpr int kNoFollow = O_NOFOLLOW | O_CLOEXEC;
// A crash file is one short record; anything this large was not written by us.
constexpr off_t kMaxCrashFileBytes = 1000;

std::expected<std::string, std::string> ReadAll(int fd, const std::string& path) {
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fdio::ErrnoText("read " + path, errno));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, std::string> ReadFileNoFollow(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | kNoFollow);
  if (fd < 0) return std::unexpected(fdio::ErrnoText("open " + path, errno));
  auto content = ReadAll(fd, path);
  ::close(fd);
  return content;
}

std::expected<void, std::string> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fdio::ErrnoText("write " + path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> AddRestartArg(const std::string& path, std::string_view arg) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | kNoFollow, 0644);
  if (fd < 0) return std::unexpected(fdio::ErrnoText("open " + path, errno));
  const std::string line = std::string(arg) + "\r\n";
  const ssize_t written = ::write(fd, line.data(), line.size());
  const int saved = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(line.size())) {
    return std::unexpected(fdio::ErrnoText("write " + path, saved));
  }
  return {};
}

CleanupRequests ConsumeRestartArgs(const std::string& path) {
  const auto text = ReadFileNoFollow(path);
  if (!text) return {};
  std::istringstream content(*text);
  std::error_code ec;
  fs::remove(path, ec);
  CleanupRequests requests;
  std::string line;
  while (std::getline(content, line)) {
    const auto arg = text::TrimSpace(line);
    requests.webViewData |= arg == kCleanWebView;
    requests.controllerCache |= arg == kCleanController;
  }
  return requests;
}

void DeleteWebViewData(const std::string& webviewDir, const std::string& dataDir) {
  std::error_code ec;
  fs::remove_all(webviewDir, ec);
  fs::remove_all(fs::path(dataDir) / "cache", ec);
}

void DeleteControllerCache(const std::string& dataDir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dataDir, ec)) {
    if (entry.path().extension() == ".usr" && !entry.is_directory(ec)) fs::remove(entry.path(), ec);
  }
}

void ClearHTTPCache(const std::string& webviewDir) {
  const fs::path profile = fs::path(webviewDir) / "EBWebView" / "Default";
  std::error_code ec;
  fs::remove_all(profile / "Cache", ec);
  fs::remove_all(profile / "Code Cache", ec);
}

std::vector<std::string> RelaunchArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    if (arg != "--restarted") out.push_back(arg);
  }
  out.push_back("--restarted");
  return out;
}

std::string_view ProcessFailureName(int kind) {
  switch (kind) {
    case webview::kBrowserProcessExited:
      return "BrowserProcessExited";
    case webview::kRenderProcessExited:
      return "RenderProcessExited";
    case webview::kRenderProcessUnresponsive:
      return "RenderProcessUnresponsive";
    case webview::kFrameRenderProcessExited:
      return "FrameRenderProcessExited";
    case webview::kUtilityProcessExited:
      return "UtilityProcessExited";
    case webview::kGpuProcessExited:
      return "GpuProcessExited";
    default:
      return "ProcessExited";
  }
}

// The browser and the page's own process: without them there is no page left
// to show, so the launcher starts over.
bool RestartsAfter(int kind) {
  return kind == webview::kBrowserProcessExited || kind == webview::kRenderProcessExited ||
         kind == webview::kRenderProcessUnresponsive;
}

std::expected<void, std::string> WriteCrashFile(const std::string& path, int kind,
                                                std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
  json::Value record = json::Value::Record();
  record.Set("Date", date).Set("ErrorCode", kind).Set("ErrorMessage", "");
  record.Set("Status", ProcessFailureName(kind));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | kNoFollow, 0644);
  if (fd < 0) return std::unexpected(fdio::ErrnoText("open " + path, errno));
  auto written = WriteAll(fd, record.Dump(), path);
  ::close(fd);
  return written;
}

std::optional<CrashReport> TakeCrashReport(const std::string& path) {
  std::error_code ec;
  const int fd = ::open(path.c_str(), O_RDONLY | kNoFollow);
  if (fd < 0) {
    // Something planted in its place (a link) is removed, not followed.
    if (errno == ELOOP) fs::remove(path, ec);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= kMaxCrashFileBytes) {
    ::close(fd);
    return std::nullopt;
  }
  const auto content = ReadAll(fd, path);
  ::close(fd);
  fs::remove(path, ec);
  if (!content) return std::nullopt;
  const auto parsed = json::Parse(*content);
  if (!parsed) return std::nullopt;
  const auto date = json::StringMember(*parsed, "Date");
  const auto* status = json::Member(*parsed, "Status");
  if (!date || status == nullptr) return std::nullopt;
  // A string stays as it is; any other value reads as its plain text form.
  return CrashReport{*date, status->is_string() ? status->get<std::string>() : status->dump()};
}

}  // namespace kestru::app
