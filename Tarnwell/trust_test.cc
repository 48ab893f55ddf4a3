// Which folders a process running as root may rely on.

#include "Tarnwell/trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "Tarnwell/testdata/test_support.h"

namespace kestru::tarnwell {
namespace {

using testing::GiveToNobody;
using ::testing::HasSubstr;
using testing::TempDir;
namespace fs = std::filesystem;

struct FolderCase {
  const char* name;
  // Makes what the case needs under `top` and returns the folder to judge.
  std::function<fs::path(const fs::path& top)> arrange;
  // Empty when trusted; else the part of the reason expected.
  std::string refused;
  // The folder named in the refusal, relative to `top`.
  std::string at;
};

fs::path Folder(const fs::path& path, mode_t mode, bool nobodys = false) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
  if (nobodys) GiveToNobody(path);
  return path;
}

TEST(TrustedFolder, OnlyWhatRootAloneCanChangeIsTrusted) {
  if (!testsupport::CanRunAsAnotherUser()) GTEST_SKIP() << "needs root to own folders";
  const FolderCase cases[] = {
      {"RootOwned", [](const fs::path& t) { return Folder(t / "a", 0755); }, "", ""},
      {"RootOwnedPrivate", [](const fs::path& t) { return Folder(t / "a", 0700); }, "", ""},
      {"AnOrdinaryUsers", [](const fs::path& t) { return Folder(t / "a", 0755, true); },
       "it belongs to user 65534", "a"},
      {"GroupWritable", [](const fs::path& t) { return Folder(t / "a", 0775); },
       "others may change it (mode 0775)", "a"},
      {"StickyButItself", [](const fs::path& t) { return Folder(t / "a", 01777); },
       "others may change it (mode 1777)", "a"},
      {"InAnOrdinaryUsersFolder",
       [](const fs::path& t) {
         Folder(t / "home", 0755, true);
         return Folder(t / "home/a", 0755);
       },
       "it belongs to user 65534", "home"},
      {"InAWritableFolder",
       [](const fs::path& t) {
         Folder(t / "shared", 0777);
         return Folder(t / "shared/a", 0755);
       },
       "others may change it (mode 0777)", "shared"},
      {"InAStickyFolder",
       [](const fs::path& t) {
         Folder(t / "sticky", 01777);
         return Folder(t / "sticky/a", 0755);
       },
       "", ""},
      {"NotMadeYet",
       [](const fs::path& t) {
         Folder(t / "a", 0755);
         return t / "a/b/c";
       },
       "", ""},
      {"NotMadeYetInAnOrdinaryUsersFolder",
       [](const fs::path& t) {
         Folder(t / "home", 0755, true);
         return t / "home/b";
       },
       "it belongs to user 65534", "home"},
      {"ThroughALinkToAnOrdinaryUsersFolder",
       [](const fs::path& t) {
         Folder(t / "home", 0755, true);
         fs::create_symlink(t / "home", t / "link");
         return t / "link";
       },
       "it belongs to user 65534", "home"},
  };
  for (const FolderCase& c : cases) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path top = fs::canonical(dir.path());
    const fs::path folder = c.arrange(top);
    const auto trusted = TrustedFolder(folder.string());
    if (c.refused.empty()) {
      EXPECT_EQ(trusted, folder.string()) << c.name;
    } else {
      EXPECT_FALSE(trusted.has_value()) << c.name;
      if (!trusted) {
        EXPECT_THAT(trusted.error().reason, HasSubstr(c.refused)) << c.name;
        EXPECT_EQ(trusted.error().path, (top / c.at).string()) << c.name;
      }
    }
  }
}

TEST(TrustedFolder, ALinkResolvesToTheFolderItLeadsTo) {
  if (!testsupport::CanRunAsAnotherUser()) GTEST_SKIP() << "needs root to own folders";
  TempDir dir;
  const fs::path top = fs::canonical(dir.path());
  Folder(top / "real", 0755);
  fs::create_symlink(top / "real", top / "link");
  EXPECT_EQ(TrustedFolder((top / "link/sub").string()), (top / "real/sub").string());
}

TEST(TrustedFolder, AFolderOfTheUserRunningIsNotTrustedUnlessThatIsRoot) {
  TempDir dir;
  const auto trusted = TrustedFolder(dir.str());
  EXPECT_EQ(trusted.has_value(), ::geteuid() == 0);
}

}  // namespace
}  // namespace kestru::tarnwell
