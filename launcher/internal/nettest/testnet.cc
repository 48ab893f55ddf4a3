#include "launcher/internal/nettest/testnet.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "launcher/internal/fdio/process.h"

namespace kestru::nettest::testnet {

int Run(const std::vector<std::string>& argv, std::string* output) {
  int pipeFds[2] = {-1, -1};
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  fdio::ChildFdSource out = fdio::DevNull{};
  if (output != nullptr) out = fdio::CopyOf{pipeFds[1]};
  const auto pid = fdio::Spawn({.program = argv[0],
                                .argv = argv,
                                .searchPath = true,
                                .fds = {{0, fdio::DevNull{}}, {1, out}, {2, fdio::DevNull{}}}});
  ::close(pipeFds[1]);
  if (!pid) {
    ::close(pipeFds[0]);
    return -1;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    if (output != nullptr) output->append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  if (::waitpid(*pid, &status, 0) != *pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Unavailable() {
  if (::geteuid() != 0) return "needs root to make network namespaces";
  if (Run({"ip", "netns", "list"}) != 0) return "\"ip netns\" is not available";
  return {};
}

Namespace::Namespace(std::string name) : name_(std::move(name)) {
  Run({"ip", "netns", "del", name_});  // a leftover of a killed run
  created_ = Run({"ip", "netns", "add", name_}) == 0;
}

Namespace::~Namespace() {
  if (created_) Run({"ip", "netns", "del", name_});
}

int Namespace::Exec(std::vector<std::string> argv, std::string* output) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
  return Run(argv, output);
}

Enter::Enter(const Namespace& ns) {
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

Enter::~Enter() {
  if (home_ < 0) return;
  if (ok_) ::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

RoutedPath::RoutedPath(const std::string& tag)
    : client_("kqpc" + tag), router_("kqrt" + tag), target_("kqtg" + tag) {}

std::string RoutedPath::Create() {
  if (!client_.created() || !router_.created() || !target_.created()) {
    return "ip netns add failed";
  }
  const std::string& c = client_.name();
  const std::string& r = router_.name();
  const std::string& t = target_.name();
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", "c0", "netns", c, "type", "veth", "peer", "name", "r0", "netns", r},
      {"ip", "link", "add", "r1", "netns", r, "type", "veth", "peer", "name", "t0", "netns", t},
      {"ip", "-n", c, "addr", "add", std::string(kClient) + "/24", "dev", "c0"},
      {"ip", "-n", r, "addr", "add", std::string(kRouterNear) + "/24", "dev", "r0"},
      {"ip", "-n", r, "addr", "add", std::string(kRouterFar) + "/24", "dev", "r1"},
      {"ip", "-n", t, "addr", "add", std::string(kTarget) + "/24", "dev", "t0"},
      {"ip", "-n", c, "link", "set", "lo", "up"},
      {"ip", "-n", c, "link", "set", "c0", "up"},
      {"ip", "-n", r, "link", "set", "lo", "up"},
      {"ip", "-n", r, "link", "set", "r0", "up"},
      {"ip", "-n", r, "link", "set", "r1", "up"},
      {"ip", "-n", t, "link", "set", "lo", "up"},
      {"ip", "-n", t, "link", "set", "t0", "up"},
      {"ip", "-n", c, "route", "add", "default", "via", kRouterNear},
      {"ip", "-n", t, "route", "add", "default", "via", kRouterFar},
      {"ip", "netns", "exec", r, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
  };
  for (const auto& step : steps) {
    if (Run(step) != 0) {
      std::string text;
      for (const auto& word : step) text += (text.empty() ? "" : " ") + word;
      return text;
    }
  }
  return {};
}

bool RoutedPath::AddTargetAddress(const std::string& address) {
  return Run({"ip", "-n", target_.name(), "addr", "add", address + "/24", "dev", "t0"}) == 0;
}

bool RoutedPath::AllowPingSockets(bool allow) {
  return client_.Exec({"sysctl", "-qw",
                       allow ? "net.ipv4.ping_group_range=0 2147483647"
                             : "net.ipv4.ping_group_range=1 0"}) == 0;
}

}  // namespace kestru::nettest::testnet
