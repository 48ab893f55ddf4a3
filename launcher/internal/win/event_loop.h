#pragma once

// The main thread's message queue: messages posted from any thread, file
// descriptors watched while waiting, and a quit request that ends the loop
// once the queue is empty. Linux implementation over eventfd and poll.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "launcher/internal/win/types.h"

namespace kestru::win {

struct Message {
  std::uint32_t ID = 0;
  std::uint64_t WParam = 0;
  std::int64_t LParam = 0;
  // Copy-data bytes; nothing stands for a missing data pointer.
  std::optional<std::string> Data;
  // The suggested rectangle of a DPI change.
  std::optional<Rect> Bounds;
};

inline Message MakeMessage(std::uint32_t id, std::uint64_t wParam = 0, std::int64_t lParam = 0) {
  Message m;
  m.ID = id;
  m.WParam = wParam;
  m.LParam = lParam;
  return m;
}

class EventLoop {
 public:
  enum class Wait { kMessage, kQuit, kTimeout };

  static std::expected<std::unique_ptr<EventLoop>, std::string> Create();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Any thread.
  void Post(Message message);
  void PostQuit();

  // Main thread: waits for the next message, running the watchers of ready
  // descriptors meanwhile. kQuit once a quit was posted and no message is
  // left; the quit stays pending for outer loops.
  Wait Next(Message& out, std::optional<std::chrono::steady_clock::time_point> deadline = {});

  // Main thread: `onReadable` runs whenever `fd` can be read (or hung up).
  void Watch(int fd, std::function<void()> onReadable);
  void Unwatch(int fd);

 private:
  explicit EventLoop(int wakeFd) : wakeFd_(wakeFd) {}
  bool TakeLocked(Message& out);
  void WaitForEvents(int timeoutMs);

  const int wakeFd_;
  std::mutex mu_;
  std::deque<Message> queue_;
  bool quit_ = false;
  std::map<int, std::shared_ptr<std::function<void()>>> watchers_;
};

}  // namespace kestru::win
