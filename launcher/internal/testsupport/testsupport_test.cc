#include "launcher/internal/testsupport/testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace kestru::testsupport {
namespace {

TEST(TempDir, IsFreshAndGoesWithEverythingInIt) {
  std::filesystem::path kept;
  {
    TempDir a("testsupport_test"), b("testsupport_test");
    ASSERT_TRUE(std::filesystem::is_directory(a.path()));
    EXPECT_NE(a.path(), b.path());
    const std::string file = a.Write("sub.txt", "text");
    EXPECT_EQ(file, (a / "sub.txt").string());
    std::ifstream in(file);
    std::string got;
    std::getline(in, got);
    EXPECT_EQ(got, "text");
    std::filesystem::create_directory(a / "nested");
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TempDir, GoesUnderTheParentItIsGiven) {
  const TempDir parent("testsupport_test");
  std::filesystem::path kept;
  {
    const TempDir child("short", parent.path());
    EXPECT_EQ(child.path().parent_path(), parent.path());
    EXPECT_TRUE(child.path().filename().string().starts_with("short."));
    ASSERT_TRUE(std::filesystem::is_directory(child.path()));
    kept = child.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(Eventually, SeesAnotherThreadsChangeAndGivesUpAtTheLimit) {
  std::atomic<bool> flag = false;
  std::thread setter([&] { flag = true; });
  EXPECT_TRUE(Eventually([&] { return flag.load(); }));
  setter.join();
  EXPECT_FALSE(Eventually([] { return false; }, std::chrono::milliseconds(20)));
}

}  // namespace
}  // namespace kestru::testsupport
