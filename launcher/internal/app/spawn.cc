#include "launcher/internal/app/spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher/internal/fdio/fdio.h"

namespace kestru::app {
namespace {

// Only async-signal-safe calls between fork and exec: the launcher has
// other threads, and one of them may hold the allocator's lock.
[[noreturn]] void Fail(int reportFd, const char* stage) {
  const int err = errno;
  char message[128];
  std::size_t n = 0;
  for (const char* p = stage; *p != '\0' && n < 64; ++p) message[n++] = *p;
  message[n++] = ':';
  message[n++] = ' ';
  const char* text = strerrordesc_np(err);
  for (const char* p = text ? text : "error"; *p != '\0' && n < sizeof message; ++p) {
    message[n++] = *p;
  }
  [[maybe_unused]] auto w = ::write(reportFd, message, n);
  ::_exit(127);
}

}  // namespace

std::expected<void, std::string> StartDetached(const std::string& exe,
                                               const std::vector<std::string>& args,
                                               const std::string& dir) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The grandchild reports why it could not exec; a successful exec closes
  // the pipe's write end (close-on-exec) with nothing written.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(fdio::ErrnoText(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(fdio::ErrnoText(err));
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) Fail(report[1], "fork");
    if (grandchild > 0) ::_exit(0);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) Fail(report[1], "chdir");
    ::execv(exe.c_str(), argv.data());
    Fail(report[1], "exec");
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::string why;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(report[0], buffer, sizeof buffer);
    if (n > 0) {
      why.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(report[0]);
  if (!why.empty()) return std::unexpected(why + " (" + exe + ")");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected("cannot start " + exe);
  return {};
}

}  // namespace kestru::app
