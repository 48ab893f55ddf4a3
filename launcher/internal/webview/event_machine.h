#pragma once

// The page as the DevTools protocol describes it, and what each of its events
// means for the application: navigations completed, messages posted, crashes,
// new windows asked for, script dialogs, the window moved by its user. Pure:
// it reads events and tells EngineEvents and a command sink, so a recorded
// event sequence can be replayed against it without a browser. Main thread,
// except for the two flags that other threads read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "launcher/internal/webview/engine.h"

namespace kestru::webview {

// The names of the bindings the page scripts post through.
inline constexpr const char* kMessageBinding = "__quandrelWebviewPost";
inline constexpr const char* kOpenWindowBinding = "__quandrelWebviewOpen";

// How long the browser may take to apply a change of ours to its window.
inline constexpr std::chrono::milliseconds kWindowSettle{1500};

// A command sent without waiting for its answer.
struct Command {
  std::string method;
  nlohmann::json params;
  std::string session;  // empty: the browser itself
  friend bool operator==(const Command&, const Command&) = default;
};

class CommandSink {
 public:
  virtual ~CommandSink() = default;
  virtual void Send(Command command) = 0;
};

// The window that the bounds of a Browser.getWindowForTarget or
// Browser.getWindowBounds answer describe.
BrowserWindow BrowserWindowOf(const nlohmann::json& bounds);

class EventMachine {
 public:
  using Clock = std::chrono::steady_clock;

  // The page target we drive, attached as `session`; its main frame's id is
  // the target's.
  void Attach(const std::string& targetId, const std::string& session);
  // The page's browser window and how it was found; without one (id 0),
  // Place changes nothing.
  void SetWindow(int windowId, const BrowserWindow& window);
  // From here on events reach the application and commands the browser:
  // events that come before are only recorded, as a page set up by the
  // engine itself is none of the application's business.
  void Start(EngineEvents* events, CommandSink* commands);

  // A protocol event; an empty session means the browser's own.
  void OnEvent(const std::string& method, const nlohmann::json& params,
               const std::string& sessionId);
  // Any thread, as soon as an event arrives and before it is queued for
  // the main thread: a dialog is known at once to the heartbeat.
  void OnEventArrived(const std::string& method);
  // The answer to Page.navigate for `url`: failures before any request have
  // no network events, so the answer completes the navigation itself.
  void OnNavigateAnswer(const std::string& url,
                        const std::expected<nlohmann::json, std::string>& answer);
  // The browser window's bounds as read by a request sent when
  // `placementsSeen` of our changes had been made.
  void OnWindowBounds(std::uint64_t placementsSeen, const nlohmann::json& bounds,
                      Clock::time_point now);
  // A line the browser wrote to its output.
  void OnBrowserOutput(const std::string& line);
  void OnBrowserExited();
  // The heartbeat's ping was not answered in time.
  void OnUnresponsive();
  // The engine is stopping: nothing is reported any more.
  void OnClosing();

  // The commands that bring the browser window where the window model has
  // it. Only what differs from the window as last seen is changed, so a
  // window stays as the user left it.
  std::vector<Command> Place(const Placement& placement, Clock::time_point now);

  const std::string& source() const { return source_; }
  std::uint64_t placements() const { return placements_; }
  // Any thread.
  bool crashed() const { return crashed_; }
  bool dialogOpen() const { return dialogOpen_; }

 private:
  void OnPageEvent(const std::string& method, const nlohmann::json& params);
  void OnBrowserEvent(const std::string& method, const nlohmann::json& params);
  void OnDialog(const nlohmann::json& params);
  void OnBindingCalled(const nlohmann::json& params);
  void Complete(const std::string& loaderId, bool success, int status, int http);
  void Crashed();
  void Cast(Command command);
  Command WindowCommand(nlohmann::json bounds);

  EngineEvents* events_ = nullptr;
  CommandSink* commands_ = nullptr;
  std::string targetId_;
  std::string session_;
  std::string mainFrameId_;
  std::string source_;
  bool errorPage_ = false;
  // Each default context of a document, with the frame it belongs to and
  // the origin it was created with: a message's sender.
  struct Context {
    std::string frameId;
    std::string origin;
  };
  std::map<std::int64_t, Context> contexts_;
  struct Pending {
    std::string loaderId;
    std::string url;
    int http = 0;
  } pending_;
  std::string lastCompleted_;
  bool closing_ = false;
  std::atomic<bool> crashed_{false};
  // Set as soon as a script dialog opens, so that the heartbeat never takes
  // a page waiting for its user for a hung one.
  std::atomic<bool> dialogOpen_{false};
  // The browser window as last seen or set, and a count of the changes we
  // made, so that a report sent before our change is not taken as the
  // user's.
  BrowserWindow window_;
  int windowId_ = 0;
  std::uint64_t placements_ = 0;
  bool shown_ = false;
  // Until then the browser may still be restoring the window (a restore
  // can land after the bounds sent with it), so its reports are not the
  // user's; bounds that differ from ours are sent again.
  Clock::time_point settleUntil_{};
};

}  // namespace kestru::webview
