#pragma once

// Shared by the tool's Linux tests: a private folder with a short path,
// programs run to their end, and a polling wait.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/internal/fdio/process.h"
#include "launcher/internal/testsupport/testsupport.h"

extern char** environ;

namespace kestru::tarnwell::testing {

namespace fs = std::filesystem;

// Right under /tmp: device sockets live below it, and their paths must stay
// short.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("tw", "/tmp") {}
};

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::seconds limit = std::chrono::seconds(20)) {
  return testsupport::Eventually(done, limit, std::chrono::milliseconds(20));
}

// A group that exists here, neither root's nor nobody's, to stand for the
// tool's administrator group.
struct NamedGroup {
  std::string name;
  gid_t gid = 0;
};

inline std::optional<NamedGroup> SpareGroup() {
  for (const char* name : {"sudo", "adm", "staff", "users"}) {
    const group* found = ::getgrnam(name);
    if (found && found->gr_gid != 0 && found->gr_gid != testsupport::Identity::kNobody) {
      return NamedGroup{name, found->gr_gid};
    }
  }
  return std::nullopt;
}

// Hands `path` to the unprivileged test user, so that a step run as that
// user can write there.
inline void GiveToNobody(const fs::path& path) {
  (void)!::chown(path.c_str(), testsupport::Identity::kNobody, testsupport::Identity::kNobody);
}

struct Finished {
  int status = -1;     // the process's exit status
  std::string output;  // standard output and error
};

// Our environment with `env` put over it, as "NAME=value" entries.
inline std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
  return entries;
}

// Runs `argv` with `env` added to ours and standard input from `input`.
inline Finished RunProgram(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env, const fs::path& scratch,
                           const std::string& input = "") {
  const fs::path in = scratch / "stdin", out = scratch / "output";
  WriteText(in, input);
  Finished done;
  const auto pid =
      fdio::Spawn({.program = argv[0],
                   .argv = argv,
                   .env = EnvironmentWith(env),
                   .fds = {{0, fdio::OpenFile{in.string(), O_RDONLY, 0}},
                           {1, fdio::OpenFile{out.string(), O_WRONLY | O_CREAT | O_TRUNC, 0600}},
                           {2, fdio::CopyOf{1}}}});
  if (pid) {
    int status = 0;
    ::waitpid(*pid, &status, 0);
    done.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  done.output = ReadText(out);
  return done;
}

// A program left running; killed and reaped at the end.
class Spawned {
 public:
  Spawned(const std::string& exe, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::string& output) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto pid =
        fdio::Spawn({.program = exe,
                     .argv = std::move(argv),
                     .env = EnvironmentWith(env),
                     .fds = {{0, fdio::DevNull{}},
                             {1, fdio::OpenFile{output, O_WRONLY | O_CREAT | O_TRUNC, 0600}},
                             {2, fdio::CopyOf{1}}}});
    pid_ = pid.value_or(-1);
  }
  ~Spawned() { Kill(); }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t pid() const { return pid_; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace kestru::tarnwell::testing
