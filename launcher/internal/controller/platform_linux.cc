#include "launcher/internal/controller/platform_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

// This glibc header lacks C linkage declarations.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "launcher/internal/controller/command_line.h"
#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/fdio/process.h"
#include "launcher/internal/text/text.h"

namespace kestru::controller {
namespace {

using Clock = std::chrono::steady_clock;

using Fd = fdio::UniqueFd;

// errno's words in lower case, the form of this file's failure texts.
std::string ErrnoText(int err) { return text::ToLower(fdio::ErrnoText(err)); }

std::optional<std::string> ReadSmallFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> ReadLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<Pid> ParsePid(std::string_view s) {
  Pid value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value == 0) return std::nullopt;
  return value;
}

// The numeric entries of `dir`, in the directory's order.
std::vector<std::string> ListEntries(const std::string& dir) {
  std::vector<std::string> out;
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return out;
  while (const dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.emplace_back(e->d_name);
  }
  return out;
}

std::vector<linux_proc::Stat> ProcessTable() {
  std::vector<linux_proc::Stat> out;
  for (const auto& name : ListEntries("/proc")) {
    const auto text = ReadSmallFile("/proc/" + name + "/stat");
    if (!text) continue;  // it ended meanwhile
    if (auto stat = linux_proc::ParseStat(*text)) out.push_back(std::move(*stat));
  }
  return out;
}

std::string ExecutableName(Pid pid) {
  auto target = ReadLink("/proc/" + std::to_string(pid) + "/exe");
  if (!target) return {};
  constexpr std::string_view kDeleted = " (deleted)";
  if (target->ends_with(kDeleted)) target->resize(target->size() - kDeleted.size());
  const auto slash = target->rfind('/');
  return slash == std::string::npos ? *target : target->substr(slash + 1);
}

// Waits for a pidfd to become readable (the process ended); false on timeout.
bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// The read end of a child's output pipe. The stream ends with the child,
// not with the pipe: a grandchild that inherited the write end may keep it
// open indefinitely. Once the child has ended, only what the pipe held at
// that moment (everything the child wrote) is still read.
class PipeStream final : public OutputStream {
 public:
  // `exit_fd` becomes readable when the child ends (a pidfd; -1 when there
  // is none, and the stream then ends with the pipe).
  PipeStream(Fd fd, int release_fd, int exit_fd)
      : fd_(std::move(fd)), releaseFd_(release_fd), exitFd_(exit_fd) {}

  std::expected<std::size_t, std::string> Read(std::span<char> buffer) override {
    for (;;) {
      if (leftAfterExit_) {
        if (*leftAfterExit_ == 0) return 0;
        buffer = buffer.first(std::min(buffer.size(), *leftAfterExit_));
      }
      pollfd p[3] = {{.fd = fd_.get(), .events = POLLIN, .revents = 0},
                     {.fd = releaseFd_, .events = POLLIN, .revents = 0},
                     {.fd = leftAfterExit_ ? -1 : exitFd_, .events = POLLIN, .revents = 0}};
      const int n = ::poll(p, 3, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(ErrnoText(errno));
      if (p[1].revents != 0) return std::unexpected("process released");
      if (p[2].revents != 0) {
        // The child has ended and written its last byte; whatever is
        // buffered now is the rest of its output (and perhaps some of a
        // grandchild's, which is read along with it).
        int buffered = 0;
        if (::ioctl(fd_.get(), FIONREAD, &buffered) != 0) buffered = 0;
        leftAfterExit_ = static_cast<std::size_t>(std::max(buffered, 0));
        continue;
      }
      const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) return std::unexpected(ErrnoText(errno));
      if (leftAfterExit_) *leftAfterExit_ -= static_cast<std::size_t>(got);
      return static_cast<std::size_t>(got);
    }
  }

 private:
  Fd fd_;
  int releaseFd_;
  int exitFd_;
  // Set once the child has ended: the bytes still to read.
  std::optional<std::size_t> leftAfterExit_;
};

class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, Fd pidfd, Fd release, Fd out, Fd err)
      : pid_(pid),
        pidfd_(std::move(pidfd)),
        release_(std::move(release)),
        out_(std::move(out), release_.get(), pidfd_.get()),
        err_(std::move(err), release_.get(), pidfd_.get()) {}

  Pid Id() const override { return static_cast<Pid>(pid_); }
  OutputStream& Stdout() override { return out_; }
  OutputStream& Stderr() override { return err_; }

  Exit Wait() override {
    if (pidfd_) {
      for (;;) {
        pollfd p[2] = {{.fd = pidfd_.get(), .events = POLLIN, .revents = 0},
                       {.fd = release_.get(), .events = POLLIN, .revents = 0}};
        const int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0 && p[1].revents != 0) return Exit{.released = true};
        break;
      }
    }
    int status = 0;
    for (;;) {
      if (::waitpid(pid_, &status, 0) == pid_) break;
      if (errno != EINTR) return Exit{.error = "wait: " + ErrnoText(errno)};
    }
    return Exit{.error = linux_proc::DescribeWaitStatus(status)};
  }

  void Release() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(release_.get(), &one, sizeof one);
  }

 private:
  pid_t pid_;
  Fd pidfd_;  // lets Wait be released and the streams end with the process; without one
              // Wait simply blocks and the streams end with the pipes
  Fd release_;
  PipeStream out_;
  PipeStream err_;
};

class LinuxPlatformImpl final : public Platform {
 public:
  std::vector<Pid> ProcessesNamed(std::string_view image) override {
    std::vector<Pid> out;
    for (const auto& stat : ProcessTable()) {
      if (stat.state == 'Z' || stat.state == 'X') continue;  // ended, not yet collected
      if (linux_proc::MatchesImage(image, stat.comm, ExecutableName(stat.pid))) {
        out.push_back(stat.pid);
      }
    }
    return out;
  }

  std::expected<std::unique_ptr<ChildProcess>, StartFailure> Start(
      const StartRequest& request) override {
    using Stage = StartFailure::Stage;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return Failure(Stage::kPipe, errno);
    Fd out_read(out[0]), out_write(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return Failure(Stage::kPipe, errno);
    Fd err_read(err[0]), err_write(err[1]);
    Fd release(::eventfd(0, EFD_CLOEXEC));
    if (!release) return Failure(Stage::kPipe, errno);

    std::vector<std::string> args = SplitCommandLine(request.commandLine);
    if (args.empty()) args.push_back(request.exe);
    // The child starts clean: no blocked signals and no inherited dispositions,
    // except that an ignored SIGPIPE stays ignored. A controller must outlive
    // the launcher that started it (a relaunched launcher attaches to it), and
    // its next line of output must then fail, not end it.
    const auto started = fdio::Spawn({
        .program = request.exe,
        .argv = std::move(args),
        .fds = {{0, fdio::DevNull{}},
                {1, fdio::CopyOf{out_write.get()}},
                {2, fdio::CopyOf{err_write.get()}}},
        .resetSignals = fdio::SignalReset{.keepDispositions = {SIGPIPE}},
    });
    if (!started) return Failure(Stage::kStart, started.error());
    const pid_t pid = *started;
    Fd pidfd(::pidfd_open(pid, 0));
    return std::make_unique<LinuxChild>(pid, std::move(pidfd), std::move(release),
                                        std::move(out_read), std::move(err_read));
  }

  std::vector<TcpListener> ListeningTcp(AddressFamily family,
                                        const std::set<Pid>& owners) override {
    if (owners.empty()) return {};
    const auto table =
        ReadSmallFile(family == AddressFamily::kIPv4 ? "/proc/net/tcp" : "/proc/net/tcp6");
    if (!table) return {};
    const auto rows = linux_proc::ParseNetTcp(*table);
    std::unordered_set<std::uint64_t> listening;
    for (const auto& row : rows) {
      if (row.listening && row.inode != 0) listening.insert(row.inode);
    }
    if (listening.empty()) return {};

    // A socket belongs to the processes that hold a descriptor for it.
    std::unordered_map<std::uint64_t, Pid> owner_of;
    for (const Pid owner : owners) {
      const std::string dir = "/proc/" + std::to_string(owner) + "/fd";
      for (const auto& fd : ListEntries(dir)) {
        const auto link = ReadLink(dir + "/" + fd);
        if (!link) continue;
        const auto inode = linux_proc::SocketInode(*link);
        if (inode && listening.contains(*inode)) owner_of.emplace(*inode, owner);
      }
    }
    std::vector<TcpListener> out;
    for (const auto& row : rows) {
      if (!row.listening) continue;
      if (const auto it = owner_of.find(row.inode); it != owner_of.end()) {
        out.push_back({.port = row.localPort, .owner = it->second});
      }
    }
    return out;
  }

  std::vector<PortHolder> ListeningTcpHolders(AddressFamily family) override {
    const auto table =
        ReadSmallFile(family == AddressFamily::kIPv4 ? "/proc/net/tcp" : "/proc/net/tcp6");
    if (!table) return {};
    const uid_t self = ::geteuid();
    std::vector<PortHolder> out;
    for (const auto& row : linux_proc::ParseNetTcp(*table)) {
      if (row.listening) out.push_back({.port = row.localPort, .usersOwn = row.uid == self});
    }
    return out;
  }

  bool IsOwnProcess(Pid pid) override {
    // The real user says who started it, the effective one whose rights it
    // has; both must be ours.
    const auto status = ReadSmallFile("/proc/" + std::to_string(pid) + "/status");
    if (!status) return false;
    const auto users = linux_proc::ParseStatusUsers(*status);
    const uid_t self = ::geteuid();
    return users && users->real == self && users->effective == self;
  }

  bool WaitPID(Pid pid, std::chrono::milliseconds timeout) override {
    Fd fd(::pidfd_open(static_cast<pid_t>(pid), 0));
    if (!fd) return true;
    return WaitReadable(fd.get(), timeout);
  }

  std::expected<void, std::string> Terminate(Pid pid) override {
    Fd fd(::pidfd_open(static_cast<pid_t>(pid), 0));
    if (!fd)
      return std::unexpected("open process " + std::to_string(pid) + ": " + ErrnoText(errno));
    if (::pidfd_send_signal(fd.get(), SIGKILL, nullptr, 0) != 0) {
      return std::unexpected("terminate process " + std::to_string(pid) + ": " + ErrnoText(errno));
    }
    if (!WaitReadable(fd.get(), std::chrono::milliseconds(2000))) {
      return std::unexpected("process " + std::to_string(pid) + " did not end");
    }
    return {};
  }

  std::expected<void, std::string> KillTree(Pid pid) override {
    std::vector<std::pair<Pid, Pid>> parents;
    for (const auto& stat : ProcessTable()) parents.emplace_back(stat.pid, stat.ppid);
    const auto descendants = linux_proc::Descendants(pid, parents);
    std::expected<void, std::string> result;
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
      result = std::unexpected("kill process " + std::to_string(pid) + ": " + ErrnoText(errno));
    }
    for (const Pid child : descendants) ::kill(static_cast<pid_t>(child), SIGKILL);
    return result;
  }

 private:
  static std::unexpected<StartFailure> Failure(StartFailure::Stage stage, int err) {
    return std::unexpected(StartFailure{.stage = stage, .message = ErrnoText(err)});
  }
};

}  // namespace

std::shared_ptr<Platform> LinuxPlatform() { return std::make_shared<LinuxPlatformImpl>(); }

namespace linux_proc {

std::optional<Stat> ParseStat(std::string_view text) {
  // "pid (comm) state ppid ...": comm may itself hold blanks and parentheses.
  const auto open = text.find(" (");
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  Stat stat;
  const auto pid = ParsePid(text.substr(0, open));
  if (!pid) return std::nullopt;
  stat.pid = *pid;
  stat.comm = std::string(text.substr(open + 2, close - open - 2));
  std::string_view rest = text.substr(close + 1);
  if (rest.size() < 3 || rest[0] != ' ') return std::nullopt;
  stat.state = rest[1];
  rest.remove_prefix(3);
  const auto end = rest.find(' ');
  const auto ppid_text = rest.substr(0, end);
  Pid ppid = 0;
  const auto [p, ec] = std::from_chars(ppid_text.data(), ppid_text.data() + ppid_text.size(), ppid);
  if (ec != std::errc() || p != ppid_text.data() + ppid_text.size()) return std::nullopt;
  stat.ppid = ppid;
  return stat;
}

bool MatchesImage(std::string_view image, std::string_view comm, std::string_view exe_name) {
  if (image.empty()) return false;
  if (!exe_name.empty() && text::EqualSimpleFold(exe_name, image)) return true;
  if (text::EqualSimpleFold(comm, image)) return true;
  constexpr std::size_t kCommLimit = 15;
  return exe_name.empty() && comm.size() == kCommLimit && image.size() > kCommLimit &&
         text::EqualSimpleFold(comm, image.substr(0, kCommLimit));
}

std::vector<SocketRow> ParseNetTcp(std::string_view text) {
  std::vector<SocketRow> rows;
  bool header = true;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (std::exchange(header, false)) continue;

    std::vector<std::string_view> fields;
    while (!line.empty()) {
      const auto start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const auto end = line.find(' ');
      fields.push_back(line.substr(0, end));
      line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    if (fields.size() < 10) continue;
    const auto colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    const auto port_text = fields[1].substr(colon + 1);
    unsigned port = 0, state = 0;
    std::uint64_t inode = 0;
    const auto parse = [](std::string_view s, auto& value, int base) {
      const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
      return ec == std::errc() && p == s.data() + s.size();
    };
    std::uint32_t uid = 0;
    if (!parse(port_text, port, 16) || port > 0xffff || !parse(fields[3], state, 16) ||
        !parse(fields[7], uid, 10) || !parse(fields[9], inode, 10)) {
      continue;
    }
    constexpr unsigned kListen = 0x0A;
    rows.push_back({.localPort = static_cast<std::uint16_t>(port),
                    .listening = state == kListen,
                    .inode = inode,
                    .uid = uid});
  }
  return rows;
}

std::optional<ProcessUsers> ParseStatusUsers(std::string_view text) {
  constexpr std::string_view kKey = "Uid:";
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.starts_with(kKey)) continue;
    // "Uid:" real, effective, saved and filesystem user, blank-separated.
    line.remove_prefix(kKey.size());
    std::uint32_t ids[2] = {};
    for (auto& id : ids) {
      const auto start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) return std::nullopt;
      line.remove_prefix(start);
      const auto end = std::min(line.find_first_of(" \t"), line.size());
      const auto [p, ec] = std::from_chars(line.data(), line.data() + end, id);
      if (ec != std::errc() || p != line.data() + end) return std::nullopt;
      line.remove_prefix(end);
    }
    return ProcessUsers{.real = ids[0], .effective = ids[1]};
  }
  return std::nullopt;
}

std::optional<std::uint64_t> SocketInode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  const auto digits = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
  std::uint64_t inode = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return inode;
}

std::vector<Pid> Descendants(Pid root, const std::vector<std::pair<Pid, Pid>>& parents) {
  std::multimap<Pid, Pid> children;
  for (const auto& [pid, ppid] : parents) {
    if (pid != ppid) children.emplace(ppid, pid);
  }
  std::vector<Pid> out;
  std::unordered_set<Pid> seen{root};
  std::deque<Pid> queue{root};
  while (!queue.empty()) {
    const Pid parent = queue.front();
    queue.pop_front();
    const auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      if (!seen.insert(it->second).second) continue;
      out.push_back(it->second);
      queue.push_back(it->second);
    }
  }
  return out;
}

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::sigdescr_np(sig);
    return "signal: " + (name != nullptr ? text::ToLower(name) : std::to_string(sig));
  }
  return "exit status unknown";
}

}  // namespace linux_proc
}  // namespace kestru::controller
