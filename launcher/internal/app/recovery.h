#pragma once

// Files that carry state from one launcher run to the next: the restart
// arguments (clean-up requests) and the web view crash record.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestru::app {

inline constexpr std::string_view kCleanWebView = "cleancef";
inline constexpr std::string_view kCleanController = "cleanlqnc";

// Appends `arg` and CR LF to the restart-argument file.
std::expected<void, std::string> AddRestartArg(const std::string& path, std::string_view arg);

struct CleanupRequests {
  bool webViewData = false;
  bool controllerCache = false;
};
// Reads and deletes the restart-argument file.
CleanupRequests ConsumeRestartArgs(const std::string& path);

// Deletes the web view's data folder and the "cache" folder of `dataDir`.
void DeleteWebViewData(const std::string& webviewDir, const std::string& dataDir);
// Deletes the controller's "*.usr" cache files in `dataDir`.
void DeleteControllerCache(const std::string& dataDir);
// Deletes the HTTP caches of the web view's default profile.
void ClearHTTPCache(const std::string& webviewDir);

// The relaunch command line: every "--restarted" removed, one appended.
std::vector<std::string> RelaunchArgs(const std::vector<std::string>& args);

// Web view process failure kinds.
std::string_view ProcessFailureName(int kind);
// Whether a failure of this kind restarts the launcher.
bool RestartsAfter(int kind);

// Writes {"Date","ErrorCode","ErrorMessage","Status"} for a failure now.
std::expected<void, std::string> WriteCrashFile(const std::string& path, int kind,
                                                std::chrono::system_clock::time_point when);

struct CrashReport {
  std::string date;
  std::string status;
};
// Reads and deletes the crash file (unless it is 1000 bytes or larger, which
// is left alone); nullopt when there is none or it does not decode.
std::optional<CrashReport> TakeCrashReport(const std::string& path);

}  // namespace kestru::app
