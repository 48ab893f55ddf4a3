#pragma once

// Test helpers: the development controller as a child process on an
// ephemeral loopback port, and a host and observer that write everything
// they are told into one journal, so tests can check the exact order.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/internal/grpcclient/client.h"
#include "launcher/internal/logging/logger.h"
#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::grpcclient::testing {

// One development controller process playing `scenario` (JSON text).
class Lqnc {
 public:
  // Starts it and waits until it listens (or says it never will).
  static std::unique_ptr<Lqnc> Start(std::string_view scenario);
  ~Lqnc();  // ends the process if it still runs

  int port() const { return port_; }  // 0 when the scenario does not listen
  // Waits (generously) until the process has ended; its exit code.
  std::optional<int> WaitExit(std::chrono::seconds limit = std::chrono::seconds(20));
  // The controller's console output so far.
  std::string Stdout() const;
  // Waits until its stdout holds `text` (at least `times` times).
  bool WaitForOutput(std::string_view text, std::size_t times = 1,
                     std::chrono::seconds limit = std::chrono::seconds(20)) const;

 private:
  Lqnc() = default;
  testsupport::TempDir dir_{"grpcclient"};
  pid_t pid_ = -1;
  int port_ = 0;
};

// A loopback port on which nothing listens (bound once, then released).
int UnusedPort();

// Entries in arrival order: page events as canonical JSON text, host and
// observer calls as "host:..." and "observer:..." lines.
class Journal {
 public:
  void Add(std::string entry);
  // Waits until at least `n` entries arrived; false on timeout.
  bool WaitFor(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) const;
  std::vector<std::string> Entries() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// `json` re-serialised with sorted members and no spaces, so expectations
// can be written in any member order.
std::string Canonical(std::string_view json);

class RecordingHost : public Host {
 public:
  explicit RecordingHost(Journal& journal) : journal_(journal) {}
  void Emit(json::Value event) override;
  void Logout() override;
  void BeforeLocalSettings() override;
  void SetLanguage(const std::string& language) override;

 private:
  Journal& journal_;
};

class RecordingObserver : public SessionObserver {
 public:
  explicit RecordingObserver(Journal& journal) : journal_(journal) {}
  void SessionStarted(const std::string& game_session_id, const std::string& game_name) override;
  void SessionStopped(const std::string& game_session_id) override;
  void Notification(const controllergrpc::StreamNotificationResponse& message) override;

 private:
  Journal& journal_;
};

// A client connected to a development controller playing `scenario`.
struct Connected {
  Journal journal;
  RecordingHost host{journal};
  RecordingObserver observer{journal};
  std::shared_ptr<logging::MemorySink> logs = std::make_shared<logging::MemorySink>();
  std::unique_ptr<Lqnc> lqnc;
  std::unique_ptr<Client> client;

  // Starts the controller and the client; the client's Start must succeed.
  static std::unique_ptr<Connected> To(std::string_view scenario, TimeLimits limits = {});
  // A client that was never started (no controller).
  static std::unique_ptr<Connected> Unstarted(TimeLimits limits = {});

  std::size_t LogCount(std::string_view message) const { return logs->Find(message).size(); }
};

}  // namespace kestru::grpcclient::testing
