#pragma once

// Test-only: a private temporary folder holding a small site (root/) and a
// file beside it that must never be served (outside/secret.txt).

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kestru::frontend::testutil {

inline constexpr const char* kIndexHtml = "<!doctype html><title>demo</title>";
inline constexpr const char* kAppJs = "console.log('app');";
inline constexpr const char* kSecret = "outside-secret-7f3a";

class TempSite {
 public:
  TempSite() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestru-fe-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) base_ = pattern;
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
  ~TempSite() {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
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

  std::filesystem::path base_;
};

}  // namespace kestru::frontend::testutil
