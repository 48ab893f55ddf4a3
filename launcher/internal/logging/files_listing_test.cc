// Retention and upload selection when the folder listing fails part-way.
// Such failures (an I/O error, a folder removed under us on some file
// systems) cannot be caused on demand, so this test binary puts its own
// readdir in front of the C library's and fails it for one folder.

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "launcher/internal/logging/files.h"
#include "launcher/internal/testsupport/testsupport.h"

namespace {

// The folder whose listing fails, by inode, and after how many entries.
std::atomic<ino_t> g_failing_inode = 0;
std::atomic<int> g_entries_before_failure = 0;
std::atomic<int> g_entries_given = 0;

}  // namespace

extern "C" dirent* readdir(DIR* dir) {
  using Fn = dirent* (*)(DIR*);
  static const Fn next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "readdir"));
  struct stat st {};
  const ino_t failing = g_failing_inode.load();
  if (failing != 0 && ::fstat(::dirfd(dir), &st) == 0 && st.st_ino == failing) {
    for (;;) {
      if (g_entries_given.load() >= g_entries_before_failure.load()) {
        errno = EIO;
        return nullptr;
      }
      dirent* entry = next(dir);
      if (entry == nullptr) return entry;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") return entry;
      ++g_entries_given;
      return entry;
    }
  }
  return next(dir);
}

namespace kestru::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class FailingListingTest : public ::testing::Test {
 protected:
  void TearDown() override { g_failing_inode = 0; }

  void Touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }

  // Listing the folder fails with an I/O error after `entries` names.
  void FailListingAfter(int entries) {
    struct stat st {};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    g_entries_given = 0;
    g_entries_before_failure = entries;
    g_failing_inode = st.st_ino;
  }

  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  testsupport::TempDir tmp_{"logging_listing_test"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(FailingListingTest, RetentionKeepsWhatItCouldNotList) {
  for (int day = 1; day <= 5; ++day)
    Touch("Kestru_2020010" + std::to_string(day) + "_000000_000.log");
  for (const int listed : {0, 2}) {
    SCOPED_TRACE(listed);
    const auto before = Names();
    FailListingAfter(listed);
    EXPECT_NO_THROW(DeleteOld(dir_.string(), "Kestru", hours(72)));
    g_failing_inode = 0;
    // What was listed before the failure is old enough to go; the rest stays.
    EXPECT_EQ(Names().size(), before.size() - static_cast<std::size_t>(listed));
  }
}

TEST_F(FailingListingTest, SelectionChoosesAmongWhatItCouldList) {
  Touch("Kestru_20250101_000000_000.mlg");
  Touch("Kestru_20250102_000000_000.log");
  Touch("lqnc_20250103.log");
  const std::string dir = dir_.string();
  for (const int listed : {0, 1, 2}) {
    SCOPED_TRACE(listed);
    FailListingAfter(listed);
    std::vector<std::string> chosen;
    EXPECT_NO_THROW(chosen = LatestFiles(dir, "Kestru"));
    g_failing_inode = 0;
    // Every file is the only one of its group, so each listed one is chosen.
    EXPECT_EQ(chosen.size(), static_cast<std::size_t>(listed));
    for (const auto& path : chosen) EXPECT_TRUE(fs::exists(path)) << path;
  }
}

}  // namespace
}  // namespace kestru::logging
