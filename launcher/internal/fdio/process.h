#pragma once

// Starting a program as a child process: which descriptors it gets, its
// environment, its process group and signal state, in one request. The
// child is started without running any of our code in it, so this is safe
// from a process with other threads.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestru::fdio {

// /dev/null: read-only as standard input, write-only as any other.
struct DevNull {};
// A copy of `fd`: one of ours, or one the plan has already set in the child
// (standard error as a copy of standard output).
struct CopyOf {
  int fd = -1;
};
// `path` opened with `flags` (and `mode` when it is created).
struct OpenFile {
  std::string path{};
  int flags = 0;
  mode_t mode = 0;
};
using ChildFdSource = std::variant<DevNull, CopyOf, OpenFile>;

// What descriptor `fd` is in the child.
struct ChildFd {
  int fd = -1;
  ChildFdSource source{};
};

// Signal state the child starts with instead of ours.
struct SignalReset {
  // Whatever these are set to (ignored, usually) stays; every other signal
  // goes back to its default action. No signal is blocked.
  std::vector<int> keepDispositions{};
};

struct SpawnRequest {
  std::string program{};
  std::vector<std::string> argv{};  // argv[0] first
  // Look `program` up in PATH when it has no slash.
  bool searchPath = false;
  // "NAME=value" entries; without them the child gets our environment.
  std::optional<std::vector<std::string>> env{};
  // Set up in this order; a descriptor not listed is inherited unless it is
  // close-on-exec.
  std::vector<ChildFd> fds{};
  // A process group of its own, led by the child.
  bool newProcessGroup = false;
  // Without it the child inherits our signal mask and ignored signals.
  std::optional<SignalReset> resetSignals{};
};

// The child's pid, or the errno of why it did not start (the program not
// found, not executable, a plan that cannot be set up).
std::expected<pid_t, int> Spawn(const SpawnRequest& request);

}  // namespace kestru::fdio
