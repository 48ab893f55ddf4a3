#pragma once

// What the controller supervisor needs from the operating system: finding
// processes by program name, starting one with its output piped, waiting for
// and ending processes, the listening TCP sockets of a set of processes, and
// who owns a process or a listening socket. Narrow on purpose, so that the
// supervisor's logic runs against a fake.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestru::controller {

using Pid = std::uint32_t;

// The read end of a child's output pipe.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Blocks for data: the count read, 0 at the end of the stream, or an error
  // (also once the owning process was released).
  virtual std::expected<std::size_t, std::string> Read(std::span<char> buffer) = 0;
};

// How a started process ended.
struct Exit {
  // Release() came first: nothing is known about the process, which may still run.
  bool released = false;
  // Empty for a clean exit, else e.g. "exit status 3" or "signal: killed".
  std::string error = {};
};

// A process started by the supervisor. Destroying it releases the handles
// only; it never ends the process.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual Pid Id() const = 0;
  virtual OutputStream& Stdout() = 0;
  virtual OutputStream& Stderr() = 0;
  // Blocks until the process has ended and collects its exit.
  virtual Exit Wait() = 0;
  // Makes blocked and later Read and Wait calls return at once.
  virtual void Release() = 0;
};

struct StartRequest {
  std::string exe;          // the program file
  std::string commandLine;  // split by the Windows rules into the argument vector
  bool hidden = false;      // no console window; a no-op where there are none
};

struct StartFailure {
  enum class Stage { kPipe, kStart };
  Stage stage = Stage::kStart;
  std::string message = {};
};

enum class AddressFamily { kIPv4, kIPv6 };

struct TcpListener {
  std::uint16_t port = 0;
  Pid owner = 0;
};

// A listening TCP socket and whether the user running this program holds it.
struct PortHolder {
  std::uint16_t port = 0;
  bool usersOwn = false;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Identifiers of the processes whose program file is named `image`
  // (without regard to case), in the system's order; empty when the process
  // list cannot be read.
  virtual std::vector<Pid> ProcessesNamed(std::string_view image) = 0;

  // Starts the program with standard output and error as pipes, standard
  // input not connected, the caller's working directory and environment.
  virtual std::expected<std::unique_ptr<ChildProcess>, StartFailure> Start(
      const StartRequest& request) = 0;

  // The listening TCP sockets of the family owned by any of `owners`; empty
  // when the table cannot be read.
  virtual std::vector<TcpListener> ListeningTcp(AddressFamily family,
                                                const std::set<Pid>& owners) = 0;

  // Every listening TCP socket of the family, with whether the user running
  // this program holds it; empty when the table cannot be read.
  virtual std::vector<PortHolder> ListeningTcpHolders(AddressFamily family) = 0;

  // Whether the process runs as the user running this program (root's own
  // processes when that is root), so that what it says can be trusted; false
  // when it has ended or its owner cannot be told.
  virtual bool IsOwnProcess(Pid pid) = 0;

  // Waits up to `timeout` for the process to end; true when it ended or
  // cannot be opened.
  virtual bool WaitPID(Pid pid, std::chrono::milliseconds timeout) = 0;

  // Ends the process at once (exit code 1 where the system lets the caller
  // choose) and waits up to 2 seconds for it to go.
  virtual std::expected<void, std::string> Terminate(Pid pid) = 0;

  // Ends the process and all its descendants by force.
  virtual std::expected<void, std::string> KillTree(Pid pid) = 0;
};

}  // namespace kestru::controller
