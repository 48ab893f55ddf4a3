#pragma once

// A small HTTP/1.1 server for loopback consumers: one task per connection,
// a deadline for reading each request head, an idle limit between requests,
// per-write deadlines, and long-lived streamed responses that wait on a
// signal without holding up anyone else.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/internal/ctx/tasks.h"

namespace kestru::feed::http {

using Clock = std::chrono::steady_clock;

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // Replaces every field called `name`.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  const std::string* Get(std::string_view name) const;
  std::size_t Count(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // target without the query
  // The authority the request is addressed to: the Host header, or the
  // authority of an absolute target, which takes precedence over it.
  std::optional<std::string> host;
  int minor_version = 1;
  Headers headers;
  // The local port the connection arrived on.
  std::uint16_t local_port = 0;
};

// A coalescing wake-up: any number of Raise calls before the waiter takes it
// count as one. Raise never blocks.
class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Raise();
  // Clears a pending raise; true when there was one.
  bool Take();
  int fd() const { return fd_; }

 private:
  int fd_;
};

enum class WaitResult { kSignaled, kTimedOut, kClosed };

// The answer to one request. Body text is buffered until Flush or the end of
// the handler; a response that is never flushed is sent with its length, a
// flushed one as chunks.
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
  // Waits for `signal`, for `timeout`, or for the end of the request (the
  // consumer went away or the server is closing), whichever comes first.
  virtual WaitResult Wait(Signal& signal, Clock::duration timeout) = 0;
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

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
  Clock::duration read_header_timeout = std::chrono::seconds(5);
  // How long a kept-alive connection may wait for its next request.
  Clock::duration idle_timeout = std::chrono::seconds(60);
  // Deadline of each send when the handler set none.
  Clock::duration write_timeout = std::chrono::seconds(10);
  std::size_t max_header_bytes = 64 * 1024;
  // Connections beyond this are closed at once.
  std::size_t max_connections = 512;
};

class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until Close; returns once every connection task has
  // ended. An error is returned only when accepting fails for good.
  std::expected<void, std::string> Serve(Listener listener);
  // Closes the listener and every open connection at once. Any thread.
  void Close();

  std::size_t OpenConnections() const;

 private:
  class Connection;
  void Run(int fd);
  bool Register(int fd);
  void Unregister(int fd);

  Handler handler_;
  ServerOptions options_;
  Signal closing_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::set<int> open_;  // sockets of the running connections
  ctx::TaskGroup tasks_;
};

// The standard text of a status code ("Not Found").
std::string_view StatusText(int status);

}  // namespace kestru::feed::http
