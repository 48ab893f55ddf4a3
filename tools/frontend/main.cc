// frontend_server: serves the demo front end's files on 127.0.0.1 until it is
// told to stop (SIGINT or SIGTERM). The first stdout line names the address.

#include <signal.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "tools/frontend/command_line.h"
#include "tools/frontend/server.h"

namespace {

// The page's own folder, fixed at build time, so the server works without
// arguments from any working directory.
constexpr const char* kDefaultRoot = KESTRU_FRONTEND_DIR;

}  // namespace

int main(int argc, char** argv) {
  using namespace kestru::frontend;
  const auto options =
      ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), kDefaultRoot);
  if (!options) {
    std::cerr << "frontend_server: " << options.error() << "\n" << kUsage << "\n";
    return 2;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(options->root, ec)) {
    std::cerr << "frontend_server: not a folder: " << options->root.string() << "\n";
    return 2;
  }

  // Block the stop signals before the server's threads start, so that only
  // sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  StaticServer server(options->root);
  const auto port = server.Start("127.0.0.1", options->port);
  if (!port) {
    std::cerr << "frontend_server: " << port.error() << "\n";
    return 1;
  }
  std::cout << "listening on 127.0.0.1:" << *port << std::endl;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server.Stop();
  return 0;
}
