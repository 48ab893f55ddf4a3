#pragma once

// Child processes for the tests that run whole programs: started with the
// test's environment on top of ours and their output in a file, killed if
// still running at the end. Also the small waits and file reads such tests
// share.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestru::testing {

// How a child is started.
struct SpawnOptions {
  // Keep DISPLAY and WAYLAND_DISPLAY; without this they are removed, so a
  // browser runs headless.
  bool keepDisplay = false;
  // Add to the output file instead of truncating it.
  bool appendOutput = false;
  // Standard input from /dev/null instead of ours.
  bool nullInput = false;
  // Look the program up in PATH.
  bool searchPath = false;
};

// Starts `argv` (the program first) with `env` added to this process's
// environment, standard output and error into `output`. The pid, or -1 when
// it did not start.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& output, const SpawnOptions& options = {});

// A child process with its own environment and output file; killed if it is
// still running at the end.
class Child {
 public:
  Child(const std::string& exe, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, const std::string& output,
        const SpawnOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit code (128 + the signal when a signal ended it), or nullopt
  // when it did not end in time.
  std::optional<int> Wait(std::chrono::seconds limit);

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Polls `done` until it holds or `limit` has passed; its last answer.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit);

// A hard link at `to`, or a copy where linking fails.
void LinkOrCopy(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kestru::testing
