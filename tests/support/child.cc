#include "tests/support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "launcher/internal/fdio/process.h"
#include "launcher/internal/testsupport/testsupport.h"

extern char** environ;

namespace kestru::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& output, const SpawnOptions& options) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    merged[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  if (!options.keepDisplay) {
    merged.erase("DISPLAY");
    merged.erase("WAYLAND_DISPLAY");
  }
  std::vector<std::string> envStore;
  for (const auto& [k, v] : merged) envStore.push_back(k + "=" + v);
  if (argv.empty()) return -1;
  fdio::SpawnRequest request{.program = argv[0],
                             .argv = argv,
                             .searchPath = options.searchPath,
                             .env = std::move(envStore)};
  if (options.nullInput) request.fds.push_back({0, fdio::DevNull{}});
  request.fds.push_back(
      {1, fdio::OpenFile{output, O_WRONLY | O_CREAT | (options.appendOutput ? O_APPEND : O_TRUNC),
                         0644}});
  request.fds.push_back({2, fdio::CopyOf{1}});
  const auto pid = fdio::Spawn(request);
  return pid ? *pid : -1;
}

Child::Child(const std::string& exe, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& output,
             const SpawnOptions& options) {
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = Spawn(argv, env, output, options);
}

Child::~Child() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Child::Signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> Child::Wait(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  return kestru::testsupport::Eventually(done, limit, 100ms);
}

void LinkOrCopy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace kestru::testing
