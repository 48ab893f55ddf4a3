#include "launcher/internal/testsupport/testsupport.h"

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <thread>

#include "launcher/internal/fdio/fdio.h"

namespace kestru::testsupport {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) : TempDir(prefix, fs::temp_directory_path()) {}

TempDir::TempDir(std::string_view prefix, const fs::path& parent) {
  std::string pattern = (parent / (std::string(prefix) + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

std::string TempDir::Write(std::string_view name, std::string_view text) const {
  const fs::path file = path_ / name;
  std::ofstream(file, std::ios::binary) << text;
  return file.string();
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

bool CanRunAsAnotherUser() { return ::geteuid() == 0; }

namespace {

// What the child tells the parent through the pipe ahead of the step's text.
constexpr char kDropFailed = 'D';
constexpr char kStepRan = 'R';

std::string ReadAll(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::expected<std::string, std::string> RunAs(const Identity& who,
                                              const std::function<std::string()>& step) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::unexpected("fork failed");
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // Groups first: once the uid is dropped they can no longer change.
    if (::setgroups(who.groups.size(), who.groups.data()) != 0 || ::setgid(who.gid) != 0 ||
        ::setuid(who.uid) != 0) {
      fdio::WriteAll(pipe_fds[1], &kDropFailed, 1);
      ::_exit(1);
    }
    const std::string result = std::string(1, kStepRan) + step();
    fdio::WriteAll(pipe_fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string said = ReadAll(pipe_fds[0]);
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    return std::unexpected("the step died of signal " + std::to_string(WTERMSIG(status)));
  }
  if (said.empty() || said[0] == kDropFailed) {
    return std::unexpected("could not drop to uid " + std::to_string(who.uid));
  }
  return said.substr(1);
}

}  // namespace kestru::testsupport
