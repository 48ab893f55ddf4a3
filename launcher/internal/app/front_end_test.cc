#include "launcher/internal/app/front_end.h"

#include <gtest/gtest.h>

namespace kestru::app {
namespace {

TEST(FrontEndTest, CloseAndTrayExitFollowWhoIsInControl) {
  struct Case {
    bool uiControl, controllerLoaded, callToClose;
    CloseAction close;
    TrayExitAction trayExit;
  };
  const Case cases[] = {
      {false, false, false, CloseAction::kHide, TrayExitAction::kConfirm},
      // The page asked, but cannot reach the controller yet.
      {true, false, false, CloseAction::kHide, TrayExitAction::kConfirm},
      {false, true, false, CloseAction::kHide, TrayExitAction::kConfirm},
      // A page not in control does not end the launcher by itself.
      {false, true, true, CloseAction::kHide, TrayExitAction::kConfirm},
      {true, true, false, CloseAction::kAskFrontEnd, TrayExitAction::kAskFrontEnd},
      {true, true, true, CloseAction::kEnd, TrayExitAction::kEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.uiControl << c.controllerLoaded << c.callToClose);
    const FrontEndState state{.controllerLoaded = c.controllerLoaded,
                              .uiControl = c.uiControl,
                              .callToClose = c.callToClose};
    EXPECT_EQ(DecideClose(state), c.close);
    EXPECT_EQ(DecideTrayExit(state), c.trayExit);
  }
}

}  // namespace
}  // namespace kestru::app
