#pragma once

// A private runtime folder for the lock files and sockets of one test.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "launcher/internal/win/window.h"

namespace kestru::win::testing {

inline WindowConfig Config(std::string key, int minW = 0, int minH = 0) {
  WindowConfig c;
  c.Key = std::move(key);
  c.MinW = minW;
  c.MinH = minH;
  return c;
}

class RuntimeDirFixture {
 public:
  RuntimeDirFixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wintest-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  ~RuntimeDirFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace kestru::win::testing
