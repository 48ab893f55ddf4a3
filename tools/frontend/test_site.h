#pragma once

// Test-only: a private temporary folder holding a small site (root/) and a
// file beside it that must never be served (outside/secret.txt).

#include <filesystem>
#include <fstream>
#include <string>

#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::frontend::testutil {

inline constexpr const char* kIndexHtml = "<!doctype html><title>demo</title>";
inline constexpr const char* kAppJs = "console.log('app');";
inline constexpr const char* kSecret = "outside-secret-7f3a";

class TempSite {
 public:
  TempSite() {
    Write("root/index.html", kIndexHtml);
    Write("root/app.js", kAppJs);
    Write("root/style.css", "body{}");
    Write("root/sub/index.html", "sub index");
    Write("root/sub/data.json", "{}");
    std::filesystem::create_directories(root() / "empty");
    Write("outside/secret.txt", kSecret);
    std::filesystem::create_symlink(base_ / "outside/secret.txt", root() / "leak.txt");
    std::filesystem::create_directory_symlink(base_ / "outside", root() / "leakdir");
    std::filesystem::create_symlink(root() / "app.js", root() / "alias.js");
  }
  TempSite(const TempSite&) = delete;
  TempSite& operator=(const TempSite&) = delete;

  std::filesystem::path root() const { return base_ / "root"; }
  std::filesystem::path base() const { return base_; }

 private:
  void Write(const std::string& relative, const std::string& content) {
    const std::filesystem::path path = base_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  testsupport::TempDir dir_{"kestru-fe"};
  const std::filesystem::path base_ = dir_.path();
};

}  // namespace kestru::frontend::testutil
