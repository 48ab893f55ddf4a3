#pragma once

// What the launcher knows about the front end (the web page) and its
// controller connection, in one value under one lock, and the decisions
// the window and the tray take from it.

#include <functional>
#include <mutex>

namespace kestru::app {

struct FrontEndState {
  bool controllerLoaded = false;   // the controller answered Init
  bool uiControl = false;          // the page asked to decide about closing
  bool callToClose = false;        // closing ends the launcher without asking
  bool startAcknowledged = false;  // the page confirmed that it started
};

// Closing the window.
enum class CloseAction {
  kHide,         // the launcher decides: the window only hides
  kAskFrontEnd,  // the page in control is told ("exitByX") and decides
  kEnd,          // the window closes and the launcher ends
};
CloseAction DecideClose(const FrontEndState& state);

// "Exit" from the tray menu.
enum class TrayExitAction {
  kConfirm,      // the launcher asks the user, then ends
  kAskFrontEnd,  // the page in control is told ("exitFromTray") and decides
  kEnd,          // the launcher ends at once
};
TrayExitAction DecideTrayExit(const FrontEndState& state);

// The state, safe to read and change from any thread.
class FrontEnd {
 public:
  FrontEndState Get() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  void Update(const std::function<void(FrontEndState&)>& change) {
    std::lock_guard lock(mu_);
    change(state_);
  }

 private:
  mutable std::mutex mu_;
  FrontEndState state_;
};

}  // namespace kestru::app
