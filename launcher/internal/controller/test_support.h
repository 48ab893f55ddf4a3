#pragma once

// Test-only helpers: a private temporary folder and executable scripts in it.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::controller::testutil {

using testsupport::TempDir;

// A short program name no other test on the machine uses (the kernel keeps 15 bytes).
inline std::string UniqueImageName() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "kctl";
  for (int i = 0; i < 8; ++i) name += kHex[rd() % 16];
  return name;
}

// Writes an executable /bin/sh script and returns its path.
inline std::filesystem::path WriteScript(const std::filesystem::path& path,
                                         const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

using testsupport::Eventually;

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A process that a test's script left running in the background and wrote
// the identifier of to `pid_file`; ended when the guard goes, also when the
// test fails.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(std::filesystem::path pid_file) : pidFile_(std::move(pid_file)) {}
  ~BackgroundProcess() { Kill(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  // A script line that starts `command` in the background, holding the
  // script's standard output and error, and records its identifier.
  std::string StartLine(const std::string& command) const {
    return command + " &\necho $! > '" + pidFile_.string() + "'";
  }
  void Kill() const {
    const int pid = std::atoi(ReadFile(pidFile_).c_str());
    if (pid > 0) ::kill(pid, SIGKILL);
  }

 private:
  std::filesystem::path pidFile_;
};

}  // namespace kestru::controller::testutil
