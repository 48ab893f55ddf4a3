#include "launcher/internal/webview/event_machine.h"

#include <algorithm>

#include "launcher/internal/webview/error_status.h"

namespace kestru::webview {
namespace {

using nlohmann::json;

WindowState StateOf(const std::string& name) {
  if (name == "minimized") return WindowState::kMinimized;
  if (name == "maximized") return WindowState::kMaximized;
  if (name == "fullscreen") return WindowState::kFullscreen;
  return WindowState::kNormal;
}

// A context's origin as a sender: a document without one of its own (an
// empty or opaque one, which the browser reports as "://" or "null") has
// none.
std::string SenderOrigin(const std::string& origin) {
  const auto scheme = origin.find("://");
  if (scheme == std::string::npos || scheme == 0 || scheme + 3 == origin.size()) return {};
  return origin;
}

ScriptDialogKind DialogKindOf(const std::string& name) {
  if (name == "confirm") return ScriptDialogKind::kConfirm;
  if (name == "prompt") return ScriptDialogKind::kPrompt;
  if (name == "beforeunload") return ScriptDialogKind::kBeforeUnload;
  return ScriptDialogKind::kAlert;
}

}  // namespace

BrowserWindow BrowserWindowOf(const json& bounds) {
  const int left = bounds.value("left", 0), top = bounds.value("top", 0);
  return {{left, top, left + bounds.value("width", 0), top + bounds.value("height", 0)},
          StateOf(bounds.value("windowState", "normal"))};
}

void EventMachine::Attach(const std::string& targetId, const std::string& session) {
  targetId_ = targetId;
  session_ = session;
  mainFrameId_ = targetId;  // the main frame's id is the page's target id
}

void EventMachine::SetWindow(int windowId, const BrowserWindow& window) {
  windowId_ = windowId;
  window_ = window;
}

void EventMachine::Start(EngineEvents* events, CommandSink* commands) {
  events_ = events;
  commands_ = commands;
}

void EventMachine::OnClosing() { closing_ = true; }

void EventMachine::Cast(Command command) {
  if (commands_ != nullptr) commands_->Send(std::move(command));
}

void EventMachine::OnEventArrived(const std::string& method) {
  if (method == "Page.javascriptDialogOpening") dialogOpen_ = true;
  if (method == "Page.javascriptDialogClosed") dialogOpen_ = false;
}

void EventMachine::OnBrowserOutput(const std::string& line) {
  if (events_ != nullptr) events_->Diagnostic(line);
}

void EventMachine::OnBrowserExited() {
  if (!closing_ && events_ != nullptr) events_->ProcessFailed(kBrowserProcessExited);
}

void EventMachine::OnUnresponsive() {
  if (!closing_ && !crashed_ && !dialogOpen_ && events_ != nullptr) {
    events_->ProcessFailed(kRenderProcessUnresponsive);
  }
}

void EventMachine::OnNavigateAnswer(const std::string& url,
                                    const std::expected<json, std::string>& answer) {
  if (!answer) {
    if (events_ != nullptr) events_->Diagnostic("navigation refused: " + answer.error());
    return;
  }
  const std::string errorText = answer->value("errorText", "");
  if (errorText.empty() || !answer->value("loaderId", "").empty()) return;
  source_ = url;
  Complete("", false, WebErrorStatusFromNetError(errorText), 0);
}

void EventMachine::Complete(const std::string& loaderId, bool success, int status, int http) {
  if (!loaderId.empty() && loaderId == lastCompleted_) return;
  lastCompleted_ = loaderId;
  if (events_ != nullptr) events_->NavigationCompleted({success, status, http});
}

void EventMachine::Crashed() {
  if (crashed_.exchange(true) || closing_) return;
  if (events_ != nullptr) events_->ProcessFailed(kRenderProcessExited);
}

void EventMachine::OnEvent(const std::string& method, const json& params,
                           const std::string& sessionId) {
  if (sessionId.empty()) {
    OnBrowserEvent(method, params);
  } else if (sessionId == session_) {
    OnPageEvent(method, params);
  }
}

void EventMachine::OnBrowserEvent(const std::string& method, const json& params) {
  if (method == "Target.targetCrashed") {
    if (params.value("targetId", "") == targetId_) Crashed();
    return;
  }
  // Every other page target is held before it loads anything and closed;
  // the page's request reaches the application instead.
  if (commands_ == nullptr) return;
  const json& info = params.value("targetInfo", json::object());
  const std::string id = info.value("targetId", "");
  if (info.value("type", "") != "page" || id.empty() || id == targetId_) return;
  if (method == "Target.targetCreated") {
    // A window the page opened itself was reported by Page.windowOpen; one
    // the browser opened for a modified click or a shortcut is reported here.
    const std::string url = info.value("url", "");
    if (info.value("openerId", "") != targetId_ && !url.empty() && url != "about:blank" &&
        events_ != nullptr) {
      events_->NewWindowRequested(url);
    }
    Cast({"Target.closeTarget", {{"targetId", id}}, ""});
  } else if (method == "Target.attachedToTarget") {
    Cast({"Target.closeTarget", {{"targetId", id}}, ""});
  }
}

// The application answers, or leaves the dialog to the browser's own.
void EventMachine::OnDialog(const json& params) {
  if (events_ == nullptr || commands_ == nullptr) return;
  const ScriptDialog dialog{DialogKindOf(params.value("type", "alert")),
                            params.value("message", ""), params.value("defaultPrompt", ""),
                            params.value("url", "")};
  const auto answer = events_->ScriptDialogOpening(dialog);
  if (!answer) return;
  json reply{{"accept", answer->Accept}};
  if (dialog.Kind == ScriptDialogKind::kPrompt && answer->Accept) {
    reply["promptText"] = answer->PromptText;
  }
  Cast({"Page.handleJavaScriptDialog", std::move(reply), session_});
}

void EventMachine::OnBindingCalled(const json& params) {
  const std::string name = params.value("name", "");
  if (name == kOpenWindowBinding) {
    if (events_ != nullptr) events_->NewWindowRequested(params.value("payload", ""));
    return;
  }
  if (name != kMessageBinding) return;
  // Only the top-level document's own world may post. The sender is the
  // origin that context was created with: the frame's address may already
  // name a document that never arrived (a navigation stopped or refused),
  // while the one that posts is still the old one. A context never seen
  // created is dropped, as its answer would reach a document that never
  // asked.
  const auto it = contexts_.find(params.value("executionContextId", 0));
  if (it == contexts_.end() || it->second.frameId != mainFrameId_) return;
  const std::string payload = params.value("payload", "");
  const auto value = json::parse(payload, nullptr, false);
  const std::string message =
      !value.is_discarded() && value.is_string() ? value.get<std::string>() : payload;
  if (events_ != nullptr) events_->WebMessage(it->second.origin, message);
}

void EventMachine::OnPageEvent(const std::string& method, const json& params) {
  if (method == "Inspector.targetCrashed") {
    Crashed();
  } else if (method == "Page.windowOpen") {
    if (events_ != nullptr) events_->NewWindowRequested(params.value("url", ""));
  } else if (method == "Page.javascriptDialogOpening") {
    OnDialog(params);
  } else if (method == "Page.frameNavigated") {
    const json& frame = params.value("frame", json::object());
    if (frame.contains("parentId")) return;
    mainFrameId_ = frame.value("id", mainFrameId_);
    const std::string unreachable = frame.value("unreachableUrl", "");
    const std::string url = frame.value("url", "");
    errorPage_ = !unreachable.empty() || url.starts_with("chrome-error:");
    source_ = unreachable.empty() ? url + frame.value("urlFragment", "") : unreachable;
    crashed_ = false;
  } else if (method == "Page.navigatedWithinDocument") {
    if (params.value("frameId", "") == mainFrameId_) source_ = params.value("url", source_);
  } else if (method == "Network.requestWillBeSent") {
    const std::string requestId = params.value("requestId", "");
    if (params.value("type", "") == "Document" && requestId == params.value("loaderId", "") &&
        params.value("frameId", "") == mainFrameId_) {
      const json& request = params.value("request", json::object());
      pending_ = {requestId, request.value("url", ""), 0};
    }
  } else if (method == "Network.responseReceived") {
    if (params.value("requestId", "") == pending_.loaderId && !pending_.loaderId.empty()) {
      pending_.http = params.value("response", json::object()).value("status", 0);
    }
  } else if (method == "Network.loadingFailed") {
    if (params.value("requestId", "") == pending_.loaderId && !pending_.loaderId.empty()) {
      // The failed address is the document's, as the error page commits it.
      source_ = pending_.url;
      Complete(pending_.loaderId, false, WebErrorStatusFromNetError(params.value("errorText", "")),
               pending_.http);
    }
  } else if (method == "Page.lifecycleEvent") {
    if (params.value("name", "") != "load" || params.value("frameId", "") != mainFrameId_ ||
        errorPage_) {
      return;
    }
    const std::string loaderId = params.value("loaderId", "");
    const int http = loaderId == pending_.loaderId ? pending_.http : 0;
    Complete(loaderId, http < kFirstHttpErrorStatus, kStatusUnknown, http);
  } else if (method == "Runtime.executionContextCreated") {
    const json& context = params.value("context", json::object());
    const json& aux = context.value("auxData", json::object());
    if (aux.value("isDefault", false)) {
      contexts_[context.value("id", 0)] = {aux.value("frameId", ""),
                                           SenderOrigin(context.value("origin", ""))};
    }
  } else if (method == "Runtime.executionContextDestroyed") {
    contexts_.erase(params.value("executionContextId", 0));
  } else if (method == "Runtime.executionContextsCleared") {
    contexts_.clear();
  } else if (method == "Runtime.bindingCalled") {
    OnBindingCalled(params);
  } else if (method == "Fetch.requestPaused") {
    if (events_ != nullptr) {
      events_->ResourceRequested({params.value("requestId", ""),
                                  params.value("request", json::object()).value("url", "")});
    }
  }
}

void EventMachine::OnWindowBounds(std::uint64_t placementsSeen, const json& bounds,
                                  Clock::time_point now) {
  // A report that may predate our own last change says nothing of the user.
  if (placementsSeen != placements_ || closing_) return;
  const int left = bounds.value("left", window_.Bounds.Left);
  const int top = bounds.value("top", window_.Bounds.Top);
  BrowserWindow seen{{left, top, left + bounds.value("width", window_.Bounds.Width()),
                      top + bounds.value("height", window_.Bounds.Height())},
                     StateOf(bounds.value("windowState", "normal"))};
  // A minimised window keeps its last bounds, as the window model does.
  if (seen.State == WindowState::kMinimized) seen.Bounds = window_.Bounds;
  if (seen == window_) return;
  if (now < settleUntil_) {
    if (window_.State == WindowState::kNormal && commands_ != nullptr) {
      const win::Rect& b = window_.Bounds;
      ++placements_;
      Cast({"Browser.setWindowBounds",
            {{"windowId", windowId_},
             {"bounds",
              {{"windowState", "normal"},
               {"left", b.Left},
               {"top", b.Top},
               {"width", b.Width()},
               {"height", b.Height()}}}},
            ""});
    }
    return;
  }
  window_ = seen;
  if (events_ != nullptr) events_->WindowChanged(seen);
}

Command EventMachine::WindowCommand(json bounds) {
  ++placements_;
  return {"Browser.setWindowBounds",
          {{"windowId", windowId_}, {"bounds", std::move(bounds)}},
          session_};
}

// The window model knows the user's own minimise and maximise (the browser
// reported them), so only what differs from the window as last seen changes.
std::vector<Command> EventMachine::Place(const Placement& p, Clock::time_point now) {
  std::vector<Command> out;
  if (windowId_ == 0) return out;
  if (!p.Visible || p.State == win::ShowState::kMinimized) {
    // Before its first showing the window is left alone: minimising a
    // window that was never shown cannot always be undone (without a
    // window manager), and the launcher shows it right after creating it.
    if (shown_ && window_.State != WindowState::kMinimized) {
      window_.State = WindowState::kMinimized;
      out.push_back(WindowCommand({{"windowState", "minimized"}}));
    }
    return out;
  }
  shown_ = true;
  const WindowState wanted =
      p.State == win::ShowState::kMaximized ? WindowState::kMaximized : WindowState::kNormal;
  const win::Rect bounds{p.Bounds.Left, p.Bounds.Top, p.Bounds.Left + std::max(p.Bounds.Width(), 1),
                         p.Bounds.Top + std::max(p.Bounds.Height(), 1)};
  if (window_.State != wanted) {
    // A restore may land after the bounds sent with it.
    if (window_.State == WindowState::kMinimized) settleUntil_ = now + kWindowSettle;
    window_.State = wanted;
    out.push_back(WindowCommand(
        {{"windowState", wanted == WindowState::kMaximized ? "maximized" : "normal"}}));
  }
  if (wanted == WindowState::kNormal && bounds != window_.Bounds) {
    window_.Bounds = bounds;
    out.push_back(WindowCommand({{"left", bounds.Left},
                                 {"top", bounds.Top},
                                 {"width", bounds.Width()},
                                 {"height", bounds.Height()}}));
  }
  return out;
}

}  // namespace kestru::webview
