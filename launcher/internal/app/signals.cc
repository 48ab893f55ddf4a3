#include "launcher/internal/app/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kestru::app {
namespace {

std::atomic<int> g_write_fd{-1};
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  const int fd = g_write_fd.load();
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

void IgnoreBrokenPipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

QuitSignals::QuitSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  g_write_fd.store(pipe_[1]);
  for (int sig : kSignals) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
  }
  thread_ = std::thread([this] { Loop(); });
}

QuitSignals::~QuitSignals() {
  for (int sig : kSignals) ::signal(sig, SIG_DFL);
  g_write_fd.store(-1);
  if (pipe_[1] >= 0) ::close(pipe_[1]);  // ends the loop
  if (thread_.joinable()) thread_.join();
  if (pipe_[0] >= 0) ::close(pipe_[0]);
}

void QuitSignals::Loop() {
  unsigned char byte;
  for (;;) {
    const ssize_t n = ::read(pipe_[0], &byte, 1);
    if (n == 1) {
      onSignal_(byte);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;  // write end closed
  }
}

}  // namespace kestru::app
