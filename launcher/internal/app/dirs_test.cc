#include "launcher/internal/app/dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::app {
namespace {

namespace fs = std::filesystem;

TEST(TempBaseTest, TheUsersOwnFolderBeforeTheSharedOne) {
  struct Case {
    TempBaseSources sources;
    std::string base;
  };
  const Case cases[] = {
      {{"/home/ann/tmp", "/home/ann/.c", "/home/ann", 1000}, "/home/ann/tmp"},
      {{"", "/home/ann/.c", "/home/ann", 1000}, "/home/ann/.c"},
      {{"", "relative/cache", "/home/ann", 1000}, "/home/ann/.cache"},
      {{"", "", "/home/ann", 1000}, "/home/ann/.cache"},
      {{"", "", "", 1000}, "/tmp/kestru-1000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TempBase(c.sources), c.base);
    EXPECT_EQ(IsSharedFallback(TempBase(c.sources), c.sources.uid), c.base == "/tmp/kestru-1000");
  }
}

class OwnedDirectoryTest : public ::testing::Test {
 protected:
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  testsupport::TempDir tmp_{"dirs"};
  const fs::path root_ = tmp_.path();
};

TEST_F(OwnedDirectoryTest, CreatesTightensOrRefuses) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    bool needsRoot;
    std::optional<std::string> refusal;  // a part of the error text
    mode_t mode;                         // when accepted
  };
  const Case cases[] = {
      {"missing, with missing parents", [](const fs::path&) {}, false, std::nullopt, 0700},
      {"ours and private",
       [](const fs::path& p) {
         fs::create_directories(p);
         ::chmod(p.c_str(), 0700);
       },
       false, std::nullopt, 0700},
      {"ours but writable by everyone",
       [](const fs::path& p) {
         fs::create_directories(p);
         ::chmod(p.c_str(), 0777);
       },
       false, std::nullopt, 0755},
      {"a link to a folder",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path() / "elsewhere");
         fs::create_symlink(p.parent_path() / "elsewhere", p);
       },
       false, "is a link", 0},
      {"a file",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         std::ofstream(p) << "x";
       },
       false, "is not a folder", 0},
      {"another user's",
       [](const fs::path& p) {
         fs::create_directories(p);
         ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
       },
       true, "belongs to another user (uid 4242)", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      GTEST_LOG_(INFO) << "skipped without root: " << c.name;
      continue;
    }
    const fs::path dir = root_ / std::to_string(++n) / "sub" / "Kestru";
    c.prepare(dir);
    const auto made = OwnedDirectory(dir.string(), 0700);
    if (c.refusal) {
      ASSERT_FALSE(made);
      EXPECT_NE(made.error().find(*c.refusal), std::string::npos) << made.error();
    } else {
      ASSERT_TRUE(made) << made.error();
      EXPECT_TRUE(fs::is_directory(dir));
      EXPECT_EQ(Mode(dir), c.mode);
    }
  }
}

}  // namespace
}  // namespace kestru::app
