// stund: answers STUN Binding requests on a primary and an alternate
// address, each on two ports, until it is told to stop (SIGINT, SIGTERM).
//
//   stund [--primary 127.0.0.1] [--alternate 127.0.0.2] [--port 3478] [--alt-port 3479]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "launcher/internal/nettest/stun_peer_testing.h"

int main(int argc, char** argv) {
  kestru::nettest::testing::StunPeerOptions o{.primary = "127.0.0.1", .alternate = "127.0.0.2"};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--primary") {
      o.primary = value;
    } else if (flag == "--alternate") {
      o.alternate = value;
    } else if (flag == "--port") {
      o.port = static_cast<std::uint16_t>(std::atoi(value.c_str()));
    } else if (flag == "--alt-port") {
      o.altPort = static_cast<std::uint16_t>(std::atoi(value.c_str()));
    } else {
      std::fprintf(stderr,
                   "usage: stund [--primary IP] [--alternate IP] [--port N] [--alt-port N]\n");
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the server's thread starts, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  kestru::nettest::testing::StunPeer peer(o);
  if (!peer.ok()) {
    std::fprintf(stderr, "stund: cannot listen on %s and %s\n", o.primary.c_str(),
                 o.alternate.c_str());
    return 1;
  }
  std::printf("listening on %s:%u and %s:%u\n", o.primary.c_str(), o.port, o.alternate.c_str(),
              o.altPort);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
