#include "launcher/internal/testsupport/testsupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST(RunAs, TheStepRunsAsTheOtherUserWithExactlyItsGroups) {
  if (!CanRunAsAnotherUser()) GTEST_SKIP() << "changing user needs root";
  const Identity who{.uid = 64001, .gid = 64002, .groups = {64003}};
  const auto seen = RunAs(who, [] {
    gid_t groups[8];
    const int count = ::getgroups(8, groups);
    std::string text = std::to_string(::getuid()) + " " + std::to_string(::geteuid()) + " " +
                       std::to_string(::getgid());
    for (int i = 0; i < count; ++i) text += " " + std::to_string(groups[i]);
    return text;
  });
  ASSERT_TRUE(seen.has_value()) << seen.error();
  EXPECT_EQ(*seen, "64001 64001 64002 64003");
}

TEST(RunAs, TheDefaultIsNobodyWhoCannotReadRootsFolders) {
  if (!CanRunAsAnotherUser()) GTEST_SKIP() << "changing user needs root";
  const TempDir dir("testsupport_test");
  dir.Write("secret", "x");
  ::chmod(dir.path().c_str(), 0700);
  const auto seen = RunAs({}, [&] {
    return std::to_string(::getuid()) +
           (::access((dir / "secret").c_str(), R_OK) == 0 ? " read" : " denied");
  });
  ASSERT_TRUE(seen.has_value()) << seen.error();
  EXPECT_EQ(*seen, "65534 denied");
}

TEST(RunAs, ADyingStepIsAnErrorNotAResult) {
  if (!CanRunAsAnotherUser()) GTEST_SKIP() << "changing user needs root";
  const auto seen = RunAs({}, []() -> std::string { ::abort(); });
  ASSERT_FALSE(seen.has_value());
  EXPECT_NE(seen.error().find("signal"), std::string::npos);
}

}  // namespace
}  // namespace kestru::testsupport
