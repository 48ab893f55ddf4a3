// lqnc: a development stand-in for the controller program. It serves the
// whole controller protocol on loopback and answers from a scenario file.

#include <grpc/support/log.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tools/lqnc/console.h"
#include "tools/lqnc/controller.h"
#include "tools/lqnc/options.h"
#include "tools/lqnc/scenario.h"
#include "tools/lqnc/server.h"
#include "tools/lqnc/service.h"

namespace kestru::lqnc {

extern const char kDefaultScenario[];

namespace {

constexpr const char* kDefaultScenarioFile = "default-scenario.json";

// gRPC's own diagnostics go to stdout: stderr belongs to the scenario, whose
// tests count its lines.
void GrpcLog(gpr_log_func_args* args) {
  std::fprintf(stdout, "grpc: %s\n", args->message);
  std::fflush(stdout);
}

std::filesystem::path ProgramDir() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path();
}

std::expected<Scenario, std::string> ChooseScenario(const Options& options) {
  if (options.scenario) return LoadScenario(*options.scenario);
  const auto beside = ProgramDir() / kDefaultScenarioFile;
  std::error_code ec;
  if (std::filesystem::exists(beside, ec)) return LoadScenario(beside.string());
  return ParseScenario(kDefaultScenario);
}

// Turns SIGINT and SIGTERM into an exit request, handled like ExitApp.
class SignalWatcher {
 public:
  explicit SignalWatcher(Lifetime& lifetime) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);  // inherited by every later thread
    thread_ = std::thread([this, &lifetime] {
      int signal = 0;
      sigwait(&set_, &signal);
      if (!done_) lifetime.RequestExit(0);
    });
  }
  ~SignalWatcher() {
    done_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  sigset_t set_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

int Run(const Options& options) {
  Console console;
  auto scenario = ChooseScenario(options);
  if (!scenario) {
    console.Line(Stream::kStderr, "lqnc: " + scenario.error());
    return 2;
  }
  gpr_set_log_function(GrpcLog);
  Controller controller(std::move(*scenario), console, options.log_level);
  SignalWatcher signals(controller.lifetime());
  console.Line(Stream::kStdout, std::string("lqnc ") + State::kVersion + " starting, pid " +
                                    std::to_string(getpid()) + ", scenario \"" +
                                    controller.scenario().name + "\"");
  for (const std::string& arg : options.ignored) {
    console.Line(Stream::kStdout, "lqnc ignores argument \"" + arg + "\"");
  }
  controller.StartTimeline();

  Service service(controller);
  Listening listening;
  if (!controller.scenario().listen) {
    console.Line(Stream::kStdout, "lqnc does not listen (scenario)");
  } else if (controller.lifetime().Sleep(controller.scenario().listen_after)) {
    auto listened = Listen(service, options.address, options.ports);
    if (!listened) {
      console.Line(Stream::kStderr, "lqnc: " + listened.error());
      return 1;
    }
    listening = std::move(*listened);
    console.Line(Stream::kStdout,
                 "lqnc listening on " + options.address + ":" + std::to_string(listening.port));
  }

  const int code = controller.lifetime().WaitForExitRequest();
  console.Line(Stream::kStdout, "lqnc stopping");
  controller.lifetime().Stop();
  if (listening.server) {
    listening.server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    listening.server->Wait();
  }
  console.Line(Stream::kStdout, "lqnc stopped");
  return code;
}

}  // namespace
}  // namespace kestru::lqnc

int main(int argc, char** argv) {
  using namespace kestru::lqnc;
  auto options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "lqnc: %s\n%s", options.error().c_str(), kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return Run(*options);
}
