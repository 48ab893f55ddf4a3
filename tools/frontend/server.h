#pragma once

// A small static file server for the demo front end: GET and HEAD only,
// loopback only, files from one folder.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace kestru::frontend {

class StaticServer {
 public:
  // Serves the files below `root`; nothing is listening until Start.
  explicit StaticServer(std::filesystem::path root);
  ~StaticServer();  // stops and joins

  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;

  // Binds `host`:`port` (port 0 picks a free one) and serves on a thread of
  // its own. Returns the bound port, or why it could not listen.
  std::expected<int, std::string> Start(const std::string& host, int port);

  // Stops listening and waits for the serving thread. Safe to call twice.
  void Stop();

 private:
  void InstallRoutes();

  std::filesystem::path root_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> listen_ended_{false};
};

}  // namespace kestru::frontend
