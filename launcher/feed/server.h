#pragma once

// The overlay feed: holds the current snapshot and the recent history and
// serves them over HTTP/1.1 on the IPv4 loopback interface, pushing every new
// snapshot to the open event streams.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/feed/http.h"
#include "launcher/feed/model.h"
#include "launcher/internal/ctx/context.h"

namespace kestru::feed {

struct ServerOptions {
  // Pause after which an idle event stream receives a comment line.
  std::chrono::milliseconds pingInterval = std::chrono::seconds(15);
  // Deadline of each write to an event stream; zero or less means none.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(10);
  // Length of the kept history.
  std::chrono::seconds historyWindow = std::chrono::seconds(120);
  // Connection limits. Event streams may run for hours, so there is no
  // overall read or write limit.
  // (read-header 5 s, idle 60 s).
  http::ServerOptions http;
};

inline constexpr std::string_view kFeedService = "overlayfeed";
inline constexpr int kFeedProtocol = 1;

class Server {
 public:
  // NewServer: the idle snapshot with "seq" 1 is current.
  explicit Server(std::string name, ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes `snapshot` current with the next sequence number and signals every
  // open stream. Never waits for a consumer. Any thread.
  void Publish(Snapshot snapshot);
  // Replaces the history with `samples` (oldest first), trimmed to the window.
  void SetHistory(std::vector<HistorySample> samples);
  feed::History History() const;
  Snapshot Current() const;

  // The guard around the three routes.
  http::Handler Handler();

  // Serves on the first free port of `ports` until `scope` ends; then closes
  // the listener and every connection and returns no error. A listening
  // failure is returned at once; `on_listening` is told the port otherwise.
  std::expected<void, std::string> ListenAndServe(const ctx::Context& scope,
                                                  const std::vector<int>& ports,
                                                  const std::function<void(int)>& on_listening);

  const ServerOptions& options() const { return options_; }

 private:
  std::shared_ptr<const std::string> CurrentJson() const;
  void ServeStream(const http::Request& request, http::ResponseWriter& w);
  void TrimHistoryLocked(std::int64_t t);

  const std::string name_;
  const ServerOptions options_;
  // The snapshot event of each publication, made once and pushed to every
  // open stream.
  const std::shared_ptr<http::Topic> snapshots_;

  mutable std::mutex mu_;
  Snapshot cur_;
  // The JSON text of cur_, shared by every reader.
  std::shared_ptr<const std::string> curJson_;
  std::deque<HistorySample> history_;
};

// Listens on 127.0.0.1 at the first port of `ports` that is free.
std::expected<http::Listener, std::string> Listen(const std::vector<int>& ports);

// Whether the request names a loopback host and the port it arrived on.
bool LoopbackHost(const http::Request& request);

}  // namespace kestru::feed
