#include "launcher/feed/topic.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace kestru::feed::http {

Signal::Signal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Signal::~Signal() {
  if (fd_ >= 0) ::close(fd_);
}

void Signal::Raise() {
  // The counter saturates long before a write could block; any value > 0
  // means "raised".
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
}

bool Signal::Take() {
  std::uint64_t value = 0;
  return fd_ >= 0 && ::read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value) &&
         value > 0;
}

void Topic::Set(std::shared_ptr<const std::string> text, std::uint64_t version) {
  std::vector<std::shared_ptr<Watcher>> to_wake;
  {
    std::lock_guard lock(mu_);
    if (version <= version_.load(std::memory_order_relaxed)) return;
    text_ = std::move(text);
    version_.store(version, std::memory_order_release);
    to_wake = watchers_;
  }
  for (const auto& watcher : to_wake) watcher->OnChange();
}

std::pair<std::shared_ptr<const std::string>, std::uint64_t> Topic::Latest() const {
  std::lock_guard lock(mu_);
  return {text_, version_.load(std::memory_order_relaxed)};
}

void Topic::Watch(const std::shared_ptr<Watcher>& watcher) {
  std::lock_guard lock(mu_);
  if (std::find(watchers_.begin(), watchers_.end(), watcher) == watchers_.end()) {
    watchers_.push_back(watcher);
  }
}

void Topic::Unwatch(const std::shared_ptr<Watcher>& watcher) {
  std::lock_guard lock(mu_);
  std::erase(watchers_, watcher);
}

}  // namespace kestru::feed::http
