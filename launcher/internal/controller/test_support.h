#pragma once

// Test-only helpers: a private temporary folder and executable scripts in
// it, and programs run as another user.

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// A program started as another identity (the caller must be root), as a
// stand-in for what another local user runs; killed and collected when the
// guard goes, also when the test fails. The program and the folders it
// writes to must be open to that identity.
class ProgramAs {
 public:
  ProgramAs(const testsupport::Identity& who, std::vector<std::string> argv)
      : argv_(std::move(argv)) {
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (::setgroups(who.groups.size(), who.groups.data()) == 0 && ::setgid(who.gid) == 0 &&
          ::setuid(who.uid) == 0) {
        ::execv(args[0], args.data());
      }
      ::_exit(127);
    }
  }
  ~ProgramAs() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ProgramAs(const ProgramAs&) = delete;
  ProgramAs& operator=(const ProgramAs&) = delete;

  // The child's identifier; not positive when the fork failed.
  pid_t Pid() const { return pid_; }

 private:
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
};

// A folder below `parent` that `who` owns, with every folder on the way open
// for it to pass (a TempDir is root's and private).
inline std::filesystem::path FolderOf(const testsupport::Identity& who,
                                      const std::filesystem::path& parent,
                                      const std::string& name) {
  ::chmod(parent.c_str(), 0755);
  const auto folder = parent / name;
  std::filesystem::create_directories(folder);
  [[maybe_unused]] const int ignored = ::chown(folder.c_str(), who.uid, who.gid);
  return folder;
}

}  // namespace kestru::controller::testutil
