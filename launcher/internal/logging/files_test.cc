#include "launcher/internal/logging/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The shared temporary folder with what these tests look at in it.
class TempDir : public testsupport::TempDir {
 public:
  // Creates `name` with modification time `mod_offset` from now.
  void Touch(const std::string& name, seconds mod_offset = seconds(0)) const {
    std::ofstream(path() / name) << "x";
    fs::last_write_time(path() / name, fs::file_time_type::clock::now() + mod_offset);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Name dates are read in local time; pin the zone so midnights are known.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(BrandPrefixTest, RemovesUnicodeWhiteSpace) {
  EXPECT_EQ(BrandPrefix("My Brand"), "MyBrand");
  EXPECT_EQ(BrandPrefix(" Kes\ttru\n"), "Kestru");
  EXPECT_EQ(BrandPrefix("A\u00a0B\u3000C\u2009D"), "ABCD");
  EXPECT_EQ(BrandPrefix("Grüße"), "Grüße");
}

TEST(FileStemTest, UtcDateTimeAndMilliseconds) {
  const auto t =
      sys_days{year{2025} / 3 / 14} + hours(7) + minutes(15) + seconds(2) + milliseconds(47);
  EXPECT_EQ(FileStem("Kestru", t), "Kestru_20250314_071502_047");
  EXPECT_EQ(FileStem("My Brand", sys_days{year{1999} / 12 / 31}), "MyBrand_19991231_000000_000");
}

TEST_F(FilesTest, FileTimestampReadsTheDateField) {
  const auto d = sys_days{year{2025} / 3 / 14};
  struct Case {
    std::string name;
    std::optional<system_clock::time_point> want;
  } cases[] = {
      {"Kestru_20250314_071502_047.mlg", d},
      {"Kestru_20250314_071502_047_001.log", d},
      {"LQNC_20250314_x.log", d},
      {"/var/log.d/Kestru_20250314", d},  // the folder's dot is no extension
      {"Kestru_20240229.log", sys_days{year{2024} / 2 / 29}},
      {"x.mlg", std::nullopt},
      {"Kestru_20250230_000000_000.mlg", std::nullopt},
      {"Kestru_20231301.log", std::nullopt},
      {"Kestru_2025031.log", std::nullopt},
      {"Kestru_2025031x.log", std::nullopt},
      {"Kestru__20250314.log", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FileTimestamp(c.name), c.want) << c.name;
}

TEST_F(FilesTest, FileTimestampIsLocalMidnight) {
  setenv("TZ", "<+05>-5", 1);
  tzset();
  EXPECT_EQ(FileTimestamp("K_20250314_1.log"), sys_days{year{2025} / 3 / 14} - hours(5));
}

TEST_F(FilesTest, DeleteOldRemovesOnlyOldLogFilesOfTheBrand) {
  TempDir dir;
  for (const char* name :
       {"MyBrand_20250301_000000_000.mlg", "mybrand_20250301_000000_000_001.LOG",
        "MyBrand_20250301_000000_000.xlsx", "MyBrand_20250310_000000_000.mlg",
        "MyBrand_20250301_000000_000.txt", "MyBrand_nodate.log", "Other_20250301_000000_000.log",
        "LQNC_20250301_000000_000.log", "panic.log", "MyBrand_20250301_000000_000.mlg.tmp",
        "MyBrand_20250301_000000_000.log.tmp"}) {
    dir.Touch(name);
  }
  fs::create_directory(dir.path() / "MyBrand_20250301_dir.log");
  // Dated 2025-03-10: deleted only once more than 72 hours past its midnight.
  const auto midnight = sys_days{year{2025} / 3 / 10};
  DeleteOld(dir.str(), "My Brand", hours(72), midnight + hours(72));
  EXPECT_TRUE(fs::exists(dir.path() / "MyBrand_20250310_000000_000.mlg"));

  DeleteOld(dir.str(), "My Brand", hours(72), midnight + hours(72) + seconds(1));
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{
                             "LQNC_20250301_000000_000.log", "MyBrand_20250301_000000_000.log.tmp",
                             "MyBrand_20250301_000000_000.txt", "MyBrand_20250301_dir.log",
                             "MyBrand_nodate.log", "Other_20250301_000000_000.log", "panic.log"}));
  DeleteOld((dir.path() / "missing").string(), "My Brand", hours(1));
}

TEST_F(FilesTest, LatestFilesPicksTheNewestPerSourceAndExtension) {
  TempDir dir;
  dir.Touch("Kestru_20250301_090000_000.mlg", seconds(-50));
  dir.Touch("Kestru_20250302_080000_000.mlg", seconds(-100));     // newest date wins
  dir.Touch("kestru_20250302_080000_000_001.mlg", seconds(-10));  // same date, later change
  dir.Touch("Kestru_20250301_080000_000.log");
  dir.Touch("Kestru_20250228_080000_000.xlog");
  dir.Touch("Kestru_nodate.log", seconds(100));  // no date counts as earliest
  dir.Touch("LQNC_20250101_x.log");
  dir.Touch("lqnc_20241231_x.log", seconds(100));
  dir.Touch("Other_20250309_000000_000.mlg");
  dir.Touch("panic.log");
  dir.Touch("Kestru_20250309_000000_000.mlg.tmp");
  fs::create_directory(dir.path() / "Kestru_20250310_dir.mlg");

  const auto in = [&](const char* name) { return (dir.path() / name).string(); };
  EXPECT_EQ(LatestFiles(dir.str(), "Kestru"),
            (std::vector<std::string>{
                in("Kestru_20250228_080000_000.xlog"), in("Kestru_20250301_080000_000.log"),
                in("LQNC_20250101_x.log"), in("kestru_20250302_080000_000_001.mlg")}));
  EXPECT_TRUE(LatestFiles((dir.path() / "missing").string(), "Kestru").empty());
}

TEST_F(FilesTest, LatestFilesMatchesABrandWithSpacesCaseInsensitively) {
  TempDir dir;
  dir.Touch("MYBRAND_20250301_000000_000.mlg");
  EXPECT_EQ(LatestFiles(dir.str(), "my Brand"),
            (std::vector<std::string>{(dir.path() / "MYBRAND_20250301_000000_000.mlg").string()}));
}

TEST_F(FilesTest, FoldersThatCannotBeListedAndEntriesThatCannotBeReadAreIgnored) {
  TempDir dir;
  dir.Touch("Kestru_20200101_000000_000.log");
  // An entry whose details cannot be read: a link to nothing.
  fs::create_symlink(dir.path() / "gone", dir.path() / "Kestru_20200102_000000_000.mlg");
  const std::string file = (dir.path() / "Kestru_20200101_000000_000.log").string();
  // A "folder" that is a file, one that does not exist, and one under a file.
  for (const std::string& not_a_folder : {file, (dir.path() / "missing").string(), file + "/sub"}) {
    EXPECT_NO_THROW(DeleteOld(not_a_folder, "Kestru", hours(1))) << not_a_folder;
    EXPECT_TRUE(LatestFiles(not_a_folder, "Kestru").empty()) << not_a_folder;
  }
  // The link cannot be chosen for an upload; the readable file still is.
  EXPECT_EQ(LatestFiles(dir.str(), "Kestru"), std::vector<std::string>{file});
  // Retention goes by the name alone, so the old link goes with the old file.
  DeleteOld(dir.str(), "Kestru", hours(1));
  EXPECT_TRUE(dir.Names().empty());
}

}  // namespace
}  // namespace kestru::logging
