#pragma once

// The Linux implementation of the supervisor's platform: /proc for the
// process list and socket owners, posix_spawn with pipes, pidfds for waiting
// and ending. The parsers are exposed for tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/internal/controller/platform.h"

namespace kestru::controller {

std::shared_ptr<Platform> LinuxPlatform();

namespace linux_proc {

// The fields of /proc/<pid>/stat that the supervisor uses.
struct Stat {
  Pid pid = 0;
  std::string comm;  // the kernel keeps at most 15 bytes of the program name
  char state = '?';
  Pid ppid = 0;
};
std::optional<Stat> ParseStat(std::string_view text);

// Whether a process runs the program file named `image`: the name of the
// executable it was started from (`exe_name`, empty when unreadable) or its
// command name match without regard to case. A command name cut to 15 bytes
// is enough only when the executable cannot be read.
bool MatchesImage(std::string_view image, std::string_view comm, std::string_view exe_name);

// One row of /proc/net/tcp or /proc/net/tcp6.
struct SocketRow {
  std::uint16_t localPort = 0;
  bool listening = false;
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;  // who created the socket
};
std::vector<SocketRow> ParseNetTcp(std::string_view text);

// The real and effective user of a process, from the "Uid:" line of
// /proc/<pid>/status.
struct ProcessUsers {
  std::uint32_t real = 0;
  std::uint32_t effective = 0;
};
std::optional<ProcessUsers> ParseStatusUsers(std::string_view text);

// The inode of a "socket:[N]" link target.
std::optional<std::uint64_t> SocketInode(std::string_view link);

// Every descendant of `root` in (pid, parent pid) pairs, parents before children.
std::vector<Pid> Descendants(Pid root, const std::vector<std::pair<Pid, Pid>>& parents);

// "exit status N", "signal: <name>" or empty for a clean exit, from a wait status.
std::string DescribeWaitStatus(int status);

}  // namespace linux_proc
}  // namespace kestru::controller
