#pragma once

// A small HTTP/1.1 server for loopback consumers: one task per connection,
// a deadline for reading each request head, an idle limit between requests,
// per-write deadlines, and long-lived pushed responses that one writer loop
// serves for all connections, so that a slow consumer holds up no one else.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "launcher/feed/head.h"
#include "launcher/feed/response.h"
#include "launcher/feed/topic.h"

namespace kestru::feed::http {

using Clock = std::chrono::steady_clock;

// A response that stays open and is written by the server's writer loop
// after the handler returns: the `first` texts in order, then the topic's
// newest text, again after each change of it (changes during a write
// coalesce into the newest), and `idleText` when nothing was written for
// `idleInterval`. It ends when the consumer goes away, a text is not taken
// within `writeTimeout` (zero or less: no limit), or the server closes.
struct Push {
  std::vector<std::shared_ptr<const std::string>> first;
  std::shared_ptr<Topic> topic;
  std::string idleText;
  Clock::duration idleInterval = Clock::duration::zero();  // zero: never
  Clock::duration writeTimeout = Clock::duration::zero();
};

// The answer to one request. Body text is buffered until Flush or the end of
// the handler; a response that is never flushed is sent with its length, a
// flushed one as chunks (HTTP/1.1) or as it is, ended by closing (HTTP/1.0).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // The status of the answer; only the first call counts. Default 200.
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view body) = 0;
  // Sends the head (on first use) and the buffered body now.
  virtual std::expected<void, std::string> Flush() = 0;
  // Deadline of the following sends; none means the server's default.
  virtual void SetWriteDeadline(std::optional<Clock::time_point> deadline) = 0;
  // Turns the answer into a pushed stream once the handler returns; the
  // head (status and header fields set so far) is its first write. Only
  // before anything was flushed.
  virtual void StartPush(Push push) = 0;
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

// What the server takes from the system. Tests replace it to make a step
// fail; the server then refuses one connection (a thread) or does not start
// (its own eventfds).
class Resources {
 public:
  virtual ~Resources() = default;
  // Starts a thread that runs `fn`.
  virtual std::expected<std::thread, std::string> StartThread(std::function<void()> fn) = 0;
  // A new non-blocking, close-on-exec eventfd.
  virtual std::expected<int, std::string> NewEventFd() = 0;
};

// Threads and eventfds of the system.
std::shared_ptr<Resources> SystemResources();

// A listening TCP socket.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  bool valid() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  void Close();

 private:
  friend std::expected<Listener, std::string> ListenTcp4(std::string_view, int);
  Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Listens on `host`:`port` (an IPv4 address); port 0 picks a free one. The
// error reads like "listen tcp 127.0.0.1:80: bind: permission denied".
std::expected<Listener, std::string> ListenTcp4(std::string_view host, int port);

struct ServerOptions {
  // The whole request head must arrive within this time.
  Clock::duration readHeaderTimeout = std::chrono::seconds(5);
  // How long a kept-alive connection may wait for its next request.
  Clock::duration idleTimeout = std::chrono::seconds(60);
  // Deadline of each send when the handler set none.
  Clock::duration writeTimeout = std::chrono::seconds(10);
  std::size_t maxHeaderBytes = 64 * 1024;
  // Connections beyond this are closed at once.
  std::size_t maxConnections = 512;
};

class Server {
 public:
  Server(Handler handler, ServerOptions options = {},
         std::shared_ptr<Resources> resources = SystemResources());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections and writes pushed streams until Close; returns once
  // every connection has ended. An error is returned when the server could
  // not start or accepting fails for good.
  std::expected<void, std::string> Serve(Listener listener);
  // Closes the listener and every open connection at once. Any thread.
  void Close();

  std::size_t OpenConnections() const;

  // Streams are registered in the writer loop's epoll set with ids from
  // here on; lower ones stand for the server's own descriptors.
  static constexpr std::uint64_t kFirstStreamId = 16;

 private:
  class Connection;
  class Pusher;
  class TopicHook;
  struct Adoption;

  void Run(int fd);
  bool Register(int fd);
  void Unregister(int fd);
  // Hands a connection to the writer loop; false once the server is closed.
  bool Adopt(Adoption adoption);
  void ReapThreads(bool all);

  Handler handler_;
  ServerOptions options_;
  std::shared_ptr<Resources> resources_;
  std::string startError_;  // why the server cannot serve, if it cannot
  std::shared_ptr<Signal> closing_;
  std::shared_ptr<Signal> wake_;  // adoptions and topic changes for the loop
  // What the topics of pushed streams tell of their changes.
  std::shared_ptr<TopicHook> topicHook_;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::set<int> open_;  // sockets of the open connections
  std::vector<Adoption> adoptions_;

  // Only the serving thread starts and joins these.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::list<Task> tasks_;
};

}  // namespace kestru::feed::http
