#include "launcher/internal/win/instance.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST(NamedMutex, ExistsWhileAnyHolderKeepsIt) {
  testing::RuntimeDirFixture runtime;
  const std::string name = "Global\\KestruRunning";
  EXPECT_EQ(OpenNamedMutex(name), MutexState::kNotFound);

  auto first = CreateNamedMutex(name);
  ASSERT_TRUE(first) << first.error();
  auto second = CreateNamedMutex(name);  // joins, as a second handle would
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(OpenNamedMutex(name), MutexState::kExists);
  EXPECT_EQ(OpenNamedMutex("Global\\Other"), MutexState::kNotFound);

  first->Release();
  EXPECT_EQ(OpenNamedMutex(name), MutexState::kExists);
  second->Release();
  // The file stays behind, but no holder means no mutex.
  EXPECT_EQ(OpenNamedMutex(name), MutexState::kNotFound);
  EXPECT_TRUE(CreateNamedMutex(name));
}

TEST(NamedMutex, GlobalNamesLiveInTheSharedFolderAndNeverFollowALink) {
  testing::RuntimeDirFixture runtime;
  auto held = CreateNamedMutex("Global\\A/../B");
  ASSERT_TRUE(held);
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(runtime.globalDir())) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0].filename().string(), ::testing::StartsWith("kestru-Global-A_.._B"));

  const auto planted = std::filesystem::path(runtime.globalDir()) / "kestru-Global-Planted.mutex";
  std::filesystem::create_symlink(runtime.dir(), planted);
  const auto created = CreateNamedMutex("Global\\Planted");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), ELOOP);
  const auto opened = OpenNamedMutex("Global\\Planted");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), ELOOP);
}

// The shared folder of global names is like /dev/shm: anyone may create a
// file there first. Opens the test's folders to other users the same way.
class SharedGlobalFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanRunAsAnotherUser()) GTEST_SKIP() << "needs root to act as another user";
    namespace fs = std::filesystem;
    fs::permissions(fs::path(runtime_.dir()).parent_path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(runtime_.dir(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(runtime_.globalDir(), fs::perms::all | fs::perms::sticky_bit);
  }
  std::string PathOf(std::string_view local) const {
    return runtime_.globalDir() + "/kestru-Global-" + std::string(local) + ".mutex";
  }

  testing::RuntimeDirFixture runtime_;
};

std::string StateText(const std::expected<MutexState, int>& state) {
  if (!state) return "error " + std::to_string(state.error());
  return *state == MutexState::kExists ? "exists" : "not found";
}

TEST_F(SharedGlobalFolder, AnotherUsersFileIsNeverTakenForTheObject) {
  const std::string name = "Global\\SquattedRunning";
  // Another user makes the file first and something keeps a lock on it.
  const auto made = testsupport::RunAs({}, [&] {
    auto held = CreateNamedMutex(name);
    return held ? std::string("made") : "error " + std::to_string(held.error());
  });
  ASSERT_EQ(made, "made");
  const int squat = ::open(PathOf("SquattedRunning").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(squat, 0);
  ASSERT_EQ(::flock(squat, LOCK_SH), 0);

  EXPECT_EQ(StateText(OpenNamedMutex(name)), "not found");
  const auto mine = CreateNamedMutex(name);
  ASSERT_FALSE(mine);
  EXPECT_EQ(mine.error(), EACCES);
  ::close(squat);
}

TEST_F(SharedGlobalFolder, OnlyRegularFilesCount) {
  // A pipe at the name must neither block the probe nor count as held.
  ASSERT_EQ(::mkfifo(PathOf("Piped").c_str(), 0666), 0);
  EXPECT_EQ(StateText(OpenNamedMutex("Global\\Piped")), "not found");
  const auto created = CreateNamedMutex("Global\\Piped");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), EACCES);
}

TEST_F(SharedGlobalFolder, AnOrdinaryUserSeesRootsObjectAndItsOwn) {
  auto roots = CreateNamedMutex("Global\\RootHeld");
  ASSERT_TRUE(roots) << roots.error();
  const auto seen = testsupport::RunAs({}, [&] {
    auto own = CreateNamedMutex("Global\\NobodyHeld");
    if (!own) return "create error " + std::to_string(own.error());
    return StateText(OpenNamedMutex("Global\\RootHeld")) + ", " +
           StateText(OpenNamedMutex("Global\\NobodyHeld"));
  });
  EXPECT_EQ(seen, "exists, exists");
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
