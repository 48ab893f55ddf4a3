#pragma once

// Wake-ups and the newest text of a series, for the writer loop of the HTTP
// server and whoever publishes to its streams.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kestru::feed::http {

// A coalescing wake-up: any number of Raise calls before the waiter takes it
// count as one. Raise never blocks.
class Signal {
 public:
  // A signal on a new eventfd; valid() tells whether one could be made.
  Signal();
  // Takes over `fd`, an eventfd (or -1 for none).
  explicit Signal(int fd) : fd_(fd) {}
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Raise();
  // Clears a pending raise; true when there was one.
  bool Take();
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The newest text of a series (a snapshot, say), pushed to every stream that
// follows it. Texts carry increasing versions; an older one never replaces a
// newer one, so setters need no common lock.
class Topic {
 public:
  // What a writer loop registers to hear of newer texts.
  class Watcher {
   public:
    virtual ~Watcher() = default;
    // Runs on the setter's thread, outside the topic's lock; never blocks.
    virtual void OnChange() = 0;
  };

  // Makes `text` the newest unless `version` is not above the current one,
  // and tells every writer loop that pushes this topic. Never blocks.
  void Set(std::shared_ptr<const std::string> text, std::uint64_t version);
  // The newest text (null before the first Set) and its version.
  std::pair<std::shared_ptr<const std::string>, std::uint64_t> Latest() const;
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

  void Watch(const std::shared_ptr<Watcher>& watcher);
  void Unwatch(const std::shared_ptr<Watcher>& watcher);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::string> text_;
  std::atomic<std::uint64_t> version_ = 0;
  std::vector<std::shared_ptr<Watcher>> watchers_;
};

}  // namespace kestru::feed::http
