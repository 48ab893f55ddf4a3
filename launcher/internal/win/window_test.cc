#include "launcher/internal/win/window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "launcher/internal/win/desktop_model.h"
#include "launcher/internal/win/dialogs.h"
#include "launcher/internal/win/test_support.h"
#include "launcher/internal/win/tray.h"

namespace kestru::win {
namespace {

using ::testing::ElementsAre;

class WindowTest : public ::testing::Test {
 protected:
  std::unique_ptr<Window> Make(WindowConfig config = {}) {
    if (config.Key.empty()) config.Key = "test-key";
    auto w = NewWindow(config, cb, desktop);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error());
    return w ? std::move(*w) : nullptr;
  }

  testing::RuntimeDirFixture runtime;
  std::shared_ptr<DesktopModel> desktop = std::make_shared<DesktopModel>();
  Callbacks cb;
};

TEST_F(WindowTest, OnlyOneWindowAtATime) {
  auto first = Make();
  auto second = NewWindow(testing::Config("other"), {}, desktop);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "win: window already created");
}

TEST_F(WindowTest, OnlyOneWindowEverInAProcess) {
  auto first = Make();
  ASSERT_TRUE(first);
  first.reset();
  auto again = NewWindow(testing::Config("test-key"), cb, desktop);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "win: window already created");
}

TEST_F(WindowTest, StartsHiddenCentredAndScaledToTheDisplay) {
  desktop->SetGeometry({.WorkArea = {100, 0, 2100, 1000}, .Dpi = 144});
  auto w = Make(testing::Config("k", 400, 300));
  EXPECT_FALSE(w->Visible());
  EXPECT_EQ(w->ClassName(), "QuandrelHost-k");
  EXPECT_EQ(w->DPI(), 144);
  EXPECT_EQ(w->Scale(100), 150);
  // 600 x 450 centred in the work area.
  EXPECT_EQ(w->Bounds(), (Rect{100 + 700, 275, 100 + 700 + 600, 275 + 450}));
}

TEST_F(WindowTest, DispatchKeepsOrderAcrossThreadsAndRunsEachOnce) {
  auto w = Make();
  constexpr int kThreads = 8, kEach = 500;
  std::vector<int> ran;  // main thread only
  std::mutex orderMu;
  std::vector<int> appended;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int id = t * kEach + i;
        // The lock makes the append order observable; Dispatch takes its own.
        std::lock_guard lock(orderMu);
        appended.push_back(id);
        w->Dispatch([&ran, id] { ran.push_back(id); });
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(
      w->PumpUntil([&] { return ran.size() == appended.size(); }, std::chrono::seconds(30)));
  EXPECT_EQ(ran, appended);
}

TEST_F(WindowTest, ClosureQueuedWhileDrainingRunsInTheNextBatch) {
  auto w = Make();
  std::vector<std::string> order;
  w->Dispatch([&] {
    order.push_back("a");
    w->Dispatch([&] { order.push_back("c"); });
  });
  w->Dispatch([&] { order.push_back("b"); });
  ASSERT_TRUE(w->PumpUntil([&] { return order.size() == 3; }, std::chrono::seconds(10)));
  EXPECT_THAT(order, ElementsAre("a", "b", "c"));
}

TEST_F(WindowTest, CloseAsksTheApplicationAndDestroyEndsRun) {
  int asked = 0;
  bool allow = false;
  cb.OnClose = [&] {
    ++asked;
    return allow;
  };
  auto w = Make();
  w->Close();
  w->Dispatch([&] {
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(w->Destroyed());
    allow = true;
    w->Close();
  });
  w->Run();  // returns after the second close destroyed the window
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(w->Destroyed());
}

// Once the message loop has ended nothing will ever run a dispatched
// closure: it is refused and let go at once, so whatever it holds (a promise
// someone waits on) is released instead of waiting for ever.
TEST_F(WindowTest, DispatchAfterTheLoopEndedIsRefusedAndReleasesTheClosure) {
  auto w = Make();
  w->Dispatch([&] { w->Destroy(); });
  w->Run();
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  bool ran = false;
  const bool accepted = w->Dispatch([&ran, held = std::move(held)] { ran = true; });
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(watch.expired()) << "the refused closure is still kept";
  w->PumpUntil([&] { return ran; }, std::chrono::milliseconds(0));
  EXPECT_FALSE(ran);
}

TEST_F(WindowTest, CopyDataNeedsMoreThanOneByteAndIsAlwaysAcknowledged) {
  std::vector<std::string> got;
  cb.OnCopyData = [&](const std::string& text) { got.push_back(text); };
  auto w = Make();
  struct Case {
    std::optional<std::string> data;
  };
  const Case cases[] = {{std::nullopt},
                        {std::string()},
                        {std::string(1, '\0')},
                        {std::string("x")},
                        {std::string("ab\0cd", 5)},
                        {std::string("url://x\0", 8)}};
  for (const auto& c : cases) {
    Message m = MakeMessage(kMsgCopyData);
    m.Data = c.data;
    EXPECT_EQ(w->SendMessage(m), 1);
  }
  EXPECT_THAT(got, ElementsAre("ab", "url://x"));
}

TEST_F(WindowTest, MessagesReachTheirCallbacks) {
  std::vector<std::string> seen;
  cb.OnCommand = [&](int id) { seen.push_back("command " + std::to_string(id)); };
  cb.OnTray = [&](std::uint16_t e) { seen.push_back("tray " + std::to_string(e)); };
  cb.OnTaskbarReset = [&] { seen.push_back("taskbar"); };
  cb.OnShowInstance = [&] { seen.push_back("show"); };
  cb.OnActivate = [&] { seen.push_back("activate"); };
  auto w = Make();
  w->SendMessage(MakeMessage(kMsgCommand, 0x10003));
  w->SendMessage(MakeMessage(kMsgCommand, 7, 1234));  // from a control: ignored
  w->SendMessage(MakeMessage(kMsgActivate, 0));       // deactivated: ignored
  w->SendMessage(MakeMessage(w->ShowMsg()));
  desktop->ClickTray(kTrayLeftDoubleClick);
  desktop->RecreateTaskbar();
  ASSERT_TRUE(w->PumpUntil([&] { return seen.size() == 4; }, std::chrono::seconds(10)));
  EXPECT_THAT(seen, ElementsAre("command 3", "show", "tray 515", "taskbar"));
}

TEST_F(WindowTest, GeometryFollowsMinimumSizeAndDpiChanges) {
  int resized = 0, moved = 0;
  cb.OnResize = [&] { ++resized; };
  cb.OnMove = [&] { ++moved; };
  auto w = Make(testing::Config("g", 300, 200));
  w->SetBounds(10, 20, 50, 50);  // clamped to the minimum: only moved
  EXPECT_EQ(w->Bounds(), (Rect{10, 20, 310, 220}));
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(resized, 0);
  w->SetBounds(10, 20, 400, 50);
  EXPECT_EQ(w->Bounds(), (Rect{10, 20, 410, 220}));
  EXPECT_EQ(resized, 1);
  w->SetBounds(10, 20, 400, 200);  // nothing changes: no messages
  EXPECT_EQ(moved + resized, 2);

  w->SetMinSize(0, 0);
  EXPECT_FALSE(w->MinTrackSize().has_value());
  w->SetBounds(0, 0, 10, 10);
  EXPECT_EQ(w->Bounds(), (Rect{0, 0, 10, 10}));

  Message dpi = MakeMessage(kMsgDpiChanged, (192 << 16) | 192);
  dpi.Bounds = Rect{5, 5, 805, 605};
  w->SendMessage(dpi);
  EXPECT_EQ(w->DPI(), 192);
  EXPECT_EQ(w->Bounds(), (Rect{5, 5, 805, 605}));
}

TEST_F(WindowTest, VisibilityChangesReachTheSurfaceObserver) {
  int activated = 0, changes = 0;
  cb.OnActivate = [&] { ++activated; };
  auto w = Make();
  w->SetSurfaceObserver([&] { ++changes; });
  w->Show();
  EXPECT_TRUE(w->Visible());
  w->Hide();
  EXPECT_FALSE(w->Visible());
  w->BringToFront();
  EXPECT_TRUE(w->Visible());
  EXPECT_EQ(activated, 2);
  EXPECT_EQ(desktop->Raises(), 1);
  EXPECT_EQ(changes, 3);
}

TEST_F(WindowTest, MinimisedWindowComesBackAsItWasAndShowShowsItNormally) {
  auto w = Make();
  int changes = 0;
  w->SetSurfaceObserver([&] { ++changes; });
  w->Show();
  w->SetState(ShowState::kMaximized);
  w->SetState(ShowState::kMinimized);
  EXPECT_TRUE(w->Visible());
  w->BringToFront();
  EXPECT_EQ(w->State(), ShowState::kMaximized);
  w->BringToFront();
  EXPECT_EQ(w->State(), ShowState::kMaximized) << "only a minimised window is restored";
  w->SetState(ShowState::kMinimized);
  w->Show();
  EXPECT_EQ(w->State(), ShowState::kNormal);
  EXPECT_EQ(changes, 7);
}

TEST_F(WindowTest, TitleBarFallsBackToTheOldDarkModeAttribute) {
  auto w = Make();
  desktop->FailWindowAttribute(kAttrImmersiveDarkMode);
  w->SetTitleBar({.Dark = true, .Caption = 0x112233, .HasCaption = true});
  EXPECT_THAT(desktop->WindowAttributeCalls(), ElementsAre(20, 19, 35, 34));
  EXPECT_EQ(desktop->WindowAttributes().at(kAttrBorderColor), 0x112233u);

  desktop->SetWindowAttributesAvailable(false);
  w->SetTitleBar({.Dark = true, .Text = 1, .HasText = true});
  EXPECT_EQ(desktop->WindowAttributeCalls().size(), 4u);
}

TEST_F(WindowTest, TrayRecordsAreCutAndKeepTheirIcon) {
  auto w = Make();
  auto icon = std::make_shared<IconImage>();
  Tray tray(*w, icon, std::string(200, 't'));
  tray.Remove();  // not added: nothing
  EXPECT_TRUE(desktop->Tray().History.empty());
  tray.Add();
  EXPECT_EQ(desktop->Tray().Current.Tip.size(), 127u);
  EXPECT_EQ(desktop->Tray().Current.CallbackMessage, kMsgTray);
  tray.Set(nullptr, "new tip");
  EXPECT_EQ(desktop->Tray().Current.IconHandle, icon);
  EXPECT_EQ(desktop->Tray().Current.Tip, "new tip");
  tray.Balloon(std::string(100, 'T'), std::string(400, 'x'), kBalloonWarning, 5000);
  const auto balloon = desktop->Tray().Current;
  EXPECT_TRUE(balloon.HasInfo);
  EXPECT_EQ(balloon.InfoTitle.size(), 63u);
  EXPECT_EQ(balloon.InfoText.size(), 255u);
  EXPECT_EQ(balloon.InfoFlags, kBalloonWarning);
  EXPECT_EQ(balloon.TimeoutMs, 5000u);
  tray.Remove();
  EXPECT_FALSE(desktop->Tray().Added);
  tray.Remove();
  EXPECT_EQ(desktop->Tray().History.size(), 4u);
}

TEST_F(WindowTest, MenuChoiceArrivesLaterAsCommand) {
  std::vector<int> commands;
  cb.OnCommand = [&](int id) { commands.push_back(id); };
  auto w = Make();
  Tray tray(*w, nullptr, "tip");
  desktop->ChooseMenuItem(3);
  tray.ShowMenu({{1, "Open"}, {0, "ignored"}, {3, "Exit"}});
  EXPECT_TRUE(commands.empty());
  ASSERT_TRUE(w->PumpUntil([&] { return !commands.empty(); }, std::chrono::seconds(10)));
  EXPECT_THAT(commands, ElementsAre(3));
  EXPECT_THAT(desktop->Menus().at(0),
              ElementsAre(MenuItem{1, "Open"}, MenuItem{0, ""}, MenuItem{3, "Exit"}));
}

TEST(Dialogs, AlertConfirmAndOpenFileAreRecordedAndAnswered) {
  DesktopModel desktop;
  Alert(desktop, "boom", "App");
  desktop.AnswerConfirm(true);
  EXPECT_TRUE(Confirm(desktop, nullptr, "sure?", "Exit"));
  EXPECT_FALSE(Confirm(desktop, nullptr, std::string_view("a\0b", 3), "Exit"));
  const auto shown = desktop.MessageBoxes();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].Request.IconKind, MessageBoxIcon::kError);
  EXPECT_TRUE(shown[0].Request.Topmost);
  EXPECT_EQ(shown[1].Request.Buttons, MessageBoxButtons::kOkCancel);
  EXPECT_EQ(shown[1].Request.IconKind, MessageBoxIcon::kWarning);
  EXPECT_EQ(shown[2].Request.Text, "");

  desktop.AnswerOpenFile("/tmp/a.txt");
  EXPECT_EQ(OpenFile(desktop, nullptr, "Text|*.txt|All|*.*", "/tmp"), "/tmp/a.txt");
  EXPECT_EQ(OpenFile(desktop, nullptr, "Text|*.txt", ""), "");
  EXPECT_EQ(desktop.OpenFileRequests().at(0).FilterList,
            std::string("Text\0*.txt\0All\0*.*\0\0", 20));
  EXPECT_EQ(desktop.OpenFileRequests().at(0).BufferUnits, 32768u);
}

TEST(Dialogs, ShellOpenErrorTexts) {
  DesktopModel desktop;
  EXPECT_TRUE(ShellOpen(desktop, "https://x.example/").has_value());
  desktop.SetShellResult(31);
  EXPECT_EQ(ShellOpen(desktop, "foo:\"bar\"").error(),
            "no application is registered for \"foo:\\\"bar\\\"\"");
  desktop.SetShellResult(2);
  EXPECT_EQ(ShellOpen(desktop, "x").error(), "ShellExecute failed (2)");
  EXPECT_EQ(desktop.ShellOpened().size(), 3u);
}

}  // namespace
}  // namespace kestru::win
