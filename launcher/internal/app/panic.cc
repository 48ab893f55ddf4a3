#include "launcher/internal/app/panic.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <typeinfo>

namespace kestru::app {
namespace {

// Kept in static storage: the handlers may only use async-signal-safe calls.
char g_path[4096];

void WriteAll(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Report(const char* message) {
  // Never through a link planted in its place.
  const int fd = ::open(g_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  WriteAll(fd, "panic: ");
  WriteAll(fd, message);
  WriteAll(fd, "\n\n");
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, fd);
  WriteAll(fd, "\n");
  ::close(fd);
}

void OnSignal(int sig) {
  Report(strsignal(sig));
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void OnTerminate() {
  const char* what = "terminate called";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  Report(what);
  std::abort();
}

}  // namespace

void InstallPanicLog(const std::string& path) {
  std::strncpy(g_path, path.c_str(), sizeof g_path - 1);
  // backtrace() loads its unwinder on first use; do that now, not in a handler.
  void* warmup[1];
  ::backtrace(warmup, 1);
  std::set_terminate(OnTerminate);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace kestru::app
