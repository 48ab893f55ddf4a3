#include "launcher/brand/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kestru::brand {
namespace {

TEST(BundleTest, ReadPrefersExactNameThenFallsBackToLetterCase) {
  const Asset assets[] = {
      {"Logo.png", "upper"},
      {"logo.png", "lower"},
      {"ui.json", "{}"},
  };
  const Bundle bundle(assets);
  struct Case {
    std::string_view name;
    std::optional<std::string_view> want;
  } cases[] = {
      {"logo.png", "lower"},
      {"Logo.png", "upper"},
      {"LOGO.PNG", "upper"},  // first case-insensitive match in table order
      {"UI.JSON", "{}"},
      {"ui.json ", std::nullopt},
      {"ui", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"/", std::nullopt},
      {"sub/ui.json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle.Read(c.name), c.want) << c.name;
}

TEST(BundleTest, NamesAreSorted) {
  const Asset assets[] = {{"b.css", ""}, {"a.ico", ""}, {"C.txt", ""}};
  EXPECT_EQ(Bundle(assets).Names(), (std::vector<std::string_view>{"C.txt", "a.ico", "b.css"}));
  EXPECT_TRUE(Bundle({}).Names().empty());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The build embeds every file of the assets folder byte for byte.
TEST(EmbeddedBundleTest, HoldsEveryAssetFileExactly) {
  std::vector<std::string> on_disk;
  for (const char* dir : {KESTRU_ASSET_DIR, KESTRU_GENERATED_ASSET_DIR}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.starts_with(".")) continue;
      on_disk.push_back(name);
      const auto embedded = Read(name);
      ASSERT_TRUE(embedded.has_value()) << name;
      EXPECT_EQ(*embedded, ReadFile(entry.path())) << name;
    }
  }
  EXPECT_EQ(Names().size(), on_disk.size());
  for (const char* name : {"appsettings.json", "ui.json", "version.json"}) {
    EXPECT_TRUE(Read(name).has_value()) << name;
  }
}

TEST(EmbeddedBundleTest, CaseInsensitiveFallback) {
  EXPECT_EQ(Read("APPSETTINGS.JSON"), Read("appsettings.json"));
  EXPECT_EQ(Read("Version.Json"), std::optional<std::string_view>(R"({"Version":"1.14.2"})"
                                                                  "\n"));
  EXPECT_FALSE(Read("missing.json").has_value());
}

}  // namespace
}  // namespace kestru::brand
