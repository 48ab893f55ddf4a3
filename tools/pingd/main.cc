// pingd: a development relay of the relay probe protocol. See README.md.

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/pingd/options.h"
#include "tools/pingd/server.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kestru::pingd::Usage().c_str(), stdout);
    return 0;
  }
  const auto options = kestru::pingd::ParseOptions(args);
  if (!options) {
    std::fprintf(stderr, "pingd: %s\n%s", options.error().c_str(), kestru::pingd::Usage().c_str());
    return 2;
  }
  // Blocked before any thread starts, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = kestru::pingd::Server::Start(*options);
  if (!server) {
    std::fprintf(stderr, "pingd: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("pingd listening on %s port %u (%s replies, forwards %s)\n", options->listen.c_str(),
              static_cast<unsigned>((*server)->port()),
              options->reply == kestru::pingd::ReplyForm::kLong ? "long" : "short",
              options->probe ? "probed" : "modelled");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
