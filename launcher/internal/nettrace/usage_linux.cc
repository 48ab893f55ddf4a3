#include "launcher/internal/nettrace/usage_linux.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "launcher/internal/fdio/fdio.h"
#include "netusage.skel.h"

namespace kestru::nettrace {

namespace {

// Capability numbers of the kernel's ABI; older userspace headers may lack
// the last two.
constexpr int kCapSysAdmin = 21;
constexpr int kCapPerfmon = 38;
constexpr int kCapBpf = 39;
// The kernel marks its own threads with this process flag.
constexpr unsigned long kProcessFlagKernelThread = 0x00200000;

// libbpf reports to stderr by default; the launcher's errors travel as
// values instead.
void silenceLibbpf() {
  static std::once_flag once;
  std::call_once(once, [] {
    libbpf_set_print([](enum libbpf_print_level, const char*, va_list) { return 0; });
  });
}

// Failures that mean this kernel cannot run the counter at all.
bool unsupportedErrno(int error) {
  return error == ENOENT || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS ||
         error == ESRCH;
}

std::uint64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Room for an executable's file name in the program's name map.
constexpr std::size_t kExeNameBytes = 64;

// One CPU's entry of the program's per-process counters, as the map holds it.
struct CpuCounts {
  std::uint64_t received;
  std::uint64_t sent;
};

struct SkeletonDeleter {
  void operator()(netusage* skel) const { netusage::destroy(skel); }
};
using Skeleton = std::unique_ptr<netusage, SkeletonDeleter>;

class BpfTrace final : public nettest::UsageTrace {
 public:
  explicit BpfTrace(Skeleton skel) : skel_(std::move(skel)) {}

  // Same clock as the program's bpf_ktime_get_ns; 0 would mean "not open".
  void OpenWindow() override {
    __atomic_store_n(&skel_->bss->window_start_ns, std::max<std::uint64_t>(monotonicNs(), 1),
                     __ATOMIC_SEQ_CST);
  }
  void CloseWindow() override {
    __atomic_store_n(&skel_->data->window_end_ns, monotonicNs(), __ATOMIC_SEQ_CST);
  }

  std::expected<nettest::ProcessCounts, nettest::UsageError> Counts() override {
    const int cpus = libbpf_num_possible_cpus();
    if (cpus <= 0)
      return std::unexpected(nettest::UsageError{fdio::ErrnoText("possible CPUs", -cpus)});
    const int fd = bpf_map__fd(skel_->maps.counts);
    const int namesFd = bpf_map__fd(skel_->maps.names);
    std::vector<CpuCounts> perCpu(static_cast<std::size_t>(cpus));
    nettest::ProcessCounts out;
    std::uint32_t key = 0;
    const std::uint32_t* previous = nullptr;
    while (bpf_map_get_next_key(fd, previous, &key) == 0) {
      previous = &key;
      if (bpf_map_lookup_elem(fd, &key, perCpu.data()) != 0) continue;
      nettest::ProcessUsage& seen = out[key];
      for (const auto& c : perCpu) {
        seen.bytes.received += c.received;
        seen.bytes.sent += c.sent;
      }
      char name[kExeNameBytes] = {};
      if (bpf_map_lookup_elem(namesFd, &key, name) == 0) {
        seen.exe.assign(name, strnlen(name, sizeof name));
      }
    }
    return out;
  }

 private:
  Skeleton skel_;
};

class LinuxSystem final : public nettest::UsageSystem {
 public:
  bool CanTrace() override { return CanLoadTracePrograms(); }
  std::expected<std::unique_ptr<nettest::UsageTrace>, nettest::UsageError> StartTrace() override {
    return StartBpfTrace();
  }
  std::string ExeName(std::uint32_t pid) override { return ExeNameOf(pid); }
};

bool isKernelThread(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name may hold spaces and parentheses; fields resume after
  // its last ')'. Flags are the seventh field from there.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int i = 0; i < 7; ++i) {
    if (!(fields >> field)) return false;
  }
  unsigned long flags = 0;
  try {
    flags = std::stoul(field);
  } catch (...) {
    return false;
  }
  return (flags & kProcessFlagKernelThread) != 0;
}

}  // namespace

bool CanLoadTracePrograms() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const auto has = [&data](int cap) {
    return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
  };
  return has(kCapSysAdmin) || (has(kCapBpf) && has(kCapPerfmon));
}

std::string ExeNameOf(std::uint32_t pid) {
  if (pid == 0) return "Idle";
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string path(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) {
    return isKernelThread(pid) ? "System" : "unknown";
  }
  path.resize(static_cast<std::size_t>(n));
  // An executable replaced while it runs still names the program.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? "unknown" : name;
}

std::expected<std::unique_ptr<nettest::UsageTrace>, nettest::UsageError> StartBpfTrace() {
  silenceLibbpf();
  const auto fail = [](const char* step, int error) {
    return std::unexpected(
        nettest::UsageError{fdio::ErrnoText(step, error), unsupportedErrno(error)});
  };
  errno = 0;
  Skeleton skel(netusage::open());
  if (!skel) return fail("open", errno != 0 ? errno : EINVAL);
  if (const int rc = netusage::load(skel.get()); rc != 0) return fail("load", -rc);
  if (const int rc = netusage::attach(skel.get()); rc != 0) return fail("attach", -rc);
  return std::make_unique<BpfTrace>(std::move(skel));
}

std::unique_ptr<nettest::UsageSystem> LinuxUsageSystem() { return std::make_unique<LinuxSystem>(); }

}  // namespace kestru::nettrace
