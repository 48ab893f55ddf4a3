#include "launcher/internal/app/front_end.h"

namespace kestru::app {

namespace {

// The page decides only once it asked to and can reach the controller.
bool InControl(const FrontEndState& s) { return s.uiControl && s.controllerLoaded; }

}  // namespace

CloseAction DecideClose(const FrontEndState& state) {
  if (!InControl(state)) return CloseAction::kHide;
  return state.callToClose ? CloseAction::kEnd : CloseAction::kAskFrontEnd;
}

TrayExitAction DecideTrayExit(const FrontEndState& state) {
  if (!InControl(state)) return TrayExitAction::kConfirm;
  return state.callToClose ? TrayExitAction::kEnd : TrayExitAction::kAskFrontEnd;
}

}  // namespace kestru::app
