#pragma once

// Keeps one controller program running: attaches to a running copy or starts
// one with its output captured, finds the TCP ports it listens on, reports an
// exit nobody asked for, and ends it at shutdown. It never speaks RPC.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "launcher/internal/controller/platform.h"
#include "launcher/internal/ctx/tasks.h"
#include "launcher/internal/logging/logger.h"

namespace kestru::controller {

// Which controller program to keep running and how to start it.
struct ProgramSetup {
  std::string exe = {};        // the program's full native path
  std::string imageName = {};  // how running copies are found; empty: the last element of exe
  std::string args = {};       // the configured argument text
  bool visible = false;        // show the controller's console window
};

// Whether another user holds a listening TCP socket on `port` in either
// family: whatever answers there is not the user's controller.
bool HeldByAnotherUser(Platform& platform, int port);

// The last stderr lines of a controller that ended unexpectedly, oldest first.
using CrashHandler = std::function<void(const std::vector<std::string>& stderr_tail)>;

class Controller {
 public:
  static constexpr std::size_t kStderrTailLines = 200;
  static constexpr std::size_t kMaxLineBytes = 1 << 20;

  // `log` should carry svc=controller.
  Controller(logging::Logger log, ProgramSetup options,
             std::shared_ptr<Platform> platform = DefaultPlatform());
  // Joins the output readers and the waiter. A started controller that is
  // still running is left alone (call Stop first to end it).
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Attaches to a running copy or starts one; start failures are returned.
  std::expected<void, std::string> EnsureRunning(bool verbose);
  // The controller's listening TCP ports, ascending, without repeats.
  std::vector<int> ListeningPorts();
  // Whether another user holds a listening socket on the port (see HeldByAnotherUser).
  bool PortHeldByAnotherUser(int port) const;
  // The identifier of the controller in use; 0 when none is known.
  Pid PID() const;
  // Whether any process with the image name exists.
  bool IsRunning() const;
  // Called on the waiter task with the retained stderr lines when a started
  // controller ends without Stop and after writing at least one stderr line.
  // Replacing the handler (null unregisters) waits for a call of the old one
  // that is running on another thread, so its owner may go once this returns.
  void OnUnexpectedExit(CrashHandler handler);
  // Waits up to `timeout` for the controller to end, then ends it by force.
  void Stop(std::chrono::milliseconds timeout);

  static std::shared_ptr<Platform> DefaultPlatform();

 private:
  struct Run;

  Pid findRunning();
  std::expected<void, std::string> launch(bool verbose);
  void pump(OutputStream& stream, bool is_stderr, Run& run);
  void wait(const std::shared_ptr<Run>& run);
  std::vector<Pid> processesByName(const std::string& image) const;
  bool waitPID(Pid pid, std::chrono::milliseconds timeout);
  std::expected<void, std::string> terminate(Pid pid);
  std::vector<int> listeningPorts(const std::set<Pid>& pids);
  std::string imageName() const;

  const logging::Logger log_;
  const ProgramSetup options_;
  const std::shared_ptr<Platform> platform_;

  mutable std::mutex mu_;
  Pid pid_ = 0;               // guarded by mu_
  std::shared_ptr<Run> run_;  // guarded by mu_: the process this supervisor started last
  bool stopping_ = false;     // guarded by mu_
  CrashHandler onCrash_;      // guarded by mu_
  int crashCalls_ = 0;        // guarded by mu_: handler calls in progress
  std::condition_variable crashCallsDone_;

  ctx::TaskGroup tasks_;  // last: joined before the fields above go
};

}  // namespace kestru::controller
