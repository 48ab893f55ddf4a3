#include "launcher/internal/win/event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "launcher/internal/fdio/fdio.h"

namespace kestru::win {

std::expected<std::unique_ptr<EventLoop>, std::string> EventLoop::Create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(fdio::ErrnoText("eventfd", errno));
  return std::unique_ptr<EventLoop>(new EventLoop(fd));
}

EventLoop::~EventLoop() { ::close(wakeFd_); }

void EventLoop::Post(Message message) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(message));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void EventLoop::PostQuit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

bool EventLoop::TakeLocked(Message& out) {
  if (queue_.empty()) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

EventLoop::Wait EventLoop::Next(Message& out,
                                std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (TakeLocked(out)) return Wait::kMessage;
      if (quit_) return Wait::kQuit;
    }
    int timeoutMs = -1;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return Wait::kTimeout;
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    WaitForEvents(timeoutMs);
  }
}

void EventLoop::WaitForEvents(int timeoutMs) {
  std::vector<pollfd> fds;
  fds.push_back({wakeFd_, POLLIN, 0});
  for (const auto& [fd, _] : watchers_) fds.push_back({fd, POLLIN, 0});
  const int n = ::poll(fds.data(), fds.size(), timeoutMs);
  if (n <= 0) return;
  if (fds[0].revents) {
    std::uint64_t count;
    [[maybe_unused]] auto r = ::read(wakeFd_, &count, sizeof count);
  }
  for (std::size_t i = 1; i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    // A watcher may unwatch itself or others; hold the callback alive and
    // skip descriptors that are gone.
    auto it = watchers_.find(fds[i].fd);
    if (it == watchers_.end()) continue;
    auto callback = it->second;
    (*callback)();
  }
}

void EventLoop::Watch(int fd, std::function<void()> onReadable) {
  watchers_[fd] = std::make_shared<std::function<void()>>(std::move(onReadable));
}

void EventLoop::Unwatch(int fd) { watchers_.erase(fd); }

}  // namespace kestru::win
