#include "launcher/internal/win/instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "launcher/internal/win/desktop_model.h"
#include "launcher/internal/win/test_support.h"
#include "launcher/internal/win/window.h"

namespace kestru::win {
namespace {

TEST(SingleInstance, SecondAcquireFailsUntilReleased) {
  testing::RuntimeDirFixture runtime;
  auto first = AcquireInstance("{guid-1}");
  ASSERT_TRUE(first.Acquired);
  ASSERT_TRUE(first.Guard && first.Guard->Held());
  EXPECT_FALSE(AcquireInstance("{guid-1}").Acquired);
  EXPECT_TRUE(AcquireInstance("{guid-2}").Acquired);  // another key is another guard

  first.Guard->Release();
  first.Guard->Release();  // only once
  EXPECT_FALSE(first.Guard->Held());
  EXPECT_TRUE(AcquireInstance("{guid-1}").Acquired);
}

TEST(SingleInstance, KeysCannotEscapeTheRuntimeFolder) {
  testing::RuntimeDirFixture runtime;
  auto guard = AcquireInstance("../../evil/key");
  ASSERT_TRUE(guard.Guard);
  for (const auto& entry : std::filesystem::directory_iterator(runtime.dir())) {
    EXPECT_EQ(entry.path().parent_path(), runtime.dir());
  }
  EXPECT_FALSE(AcquireInstance("../../evil/key").Acquired);
  EXPECT_TRUE(AcquireInstance("__.._evil_key").Acquired);  // distinct despite the same safe form
}

TEST(SingleInstance, ShowMessageIsStablePerKeyAndRegistered) {
  EXPECT_EQ(ShowInstanceMessage("a"), ShowInstanceMessage("a"));
  EXPECT_NE(ShowInstanceMessage("a"), ShowInstanceMessage("b"));
  EXPECT_GE(ShowInstanceMessage("a"), 0xC000u);
  EXPECT_LE(ShowInstanceMessage("a"), 0xFFFFu);
}

TEST(SingleInstance, SecondStartHandsItsUrlToTheFirstWindow) {
  testing::RuntimeDirFixture runtime;
  const std::string key = "{hand-over}";
  EXPECT_FALSE(FindInstanceWindow(key).has_value());

  std::vector<std::string> copied;
  bool shown = false;
  Callbacks cb;
  cb.OnCopyData = [&](const std::string& text) { copied.push_back(text); };
  cb.OnShowInstance = [&] { shown = true; };
  auto window = NewWindow(testing::Config(key), cb, std::make_shared<DesktopModel>());
  ASSERT_TRUE(window.has_value());

  // The second start, as another process would do it.
  auto second = std::async(std::launch::async, [&] {
    auto found = FindInstanceWindow(key);
    if (!found) return std::string("no window");
    if (!SendCopyData(*found, "quandrel://open/x")) return std::string("copy-data failed");
    if (!PostShowInstance(*found, key)) return std::string("show failed");
    return std::string("ok");
  });
  ASSERT_TRUE((*window)->PumpUntil([&] { return shown; }, std::chrono::seconds(30)));
  EXPECT_EQ(second.get(), "ok");
  EXPECT_THAT(copied, ::testing::ElementsAre("quandrel://open/x"));

  (*window)->Destroy();
  EXPECT_FALSE(FindInstanceWindow(key).has_value());
}

}  // namespace
}  // namespace kestru::win
