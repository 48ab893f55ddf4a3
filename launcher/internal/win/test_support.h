#pragma once

// A private runtime folder for the lock files and sockets of one test.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "launcher/internal/testsupport/testsupport.h"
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
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    // Named objects of every user's namespace stay inside the test too.
    std::filesystem::create_directory(globalDir_);
    ::setenv("KESTRU_GLOBAL_DIR", globalDir_.c_str(), 1);
  }
  const std::string& dir() const { return dir_; }
  const std::string& globalDir() const { return globalDir_; }

 private:
  testsupport::TempDir tmp_{"wintest"};
  std::string dir_ = tmp_.str();
  std::string globalDir_ = dir_ + "/global";
};

}  // namespace kestru::win::testing
