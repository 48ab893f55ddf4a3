// A stand-in driver host for the tool's tests: serves the control device
// frames on a Unix socket, one open handle at a time.
//   tarnwell_fake_driver --device PATH
// FAKE_DRIVER_REPLY: hex bytes answered to every request (default 4e010000,
// version 334); FAKE_DRIVER_STATUS: completion status to answer (default 0);
// FAKE_DRIVER_REFUSAL_DELAY_MS: how long a busy host takes to refuse a second
// handle (default 0).

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/internal/fdio/fdio.h"

namespace {

volatile sig_atomic_t stop = 0;

using kestru::fdio::GetU32Le;
using kestru::fdio::PutU32Le;
using kestru::fdio::ReadAll;

std::string FromHex(const char* hex) {
  std::string out;
  for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    out.push_back(static_cast<char>(std::strtoul(std::string(hex + i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string device;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--device") device = argv[i + 1];
  }
  if (device.empty()) return 2;
  const char* replyHex = std::getenv("FAKE_DRIVER_REPLY");
  const std::string reply = FromHex(replyHex ? replyHex : "4e010000");
  const char* statusText = std::getenv("FAKE_DRIVER_STATUS");
  const auto status =
      static_cast<std::uint32_t>(statusText ? std::strtoul(statusText, nullptr, 0) : 0);
  const char* delayText = std::getenv("FAKE_DRIVER_REFUSAL_DELAY_MS");
  const long refusalDelayMs = delayText ? std::strtol(delayText, nullptr, 10) : 0;

  struct sigaction sa {};
  sa.sa_handler = [](int) { stop = 1; };
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Listening before it appears at the device path, as a real host does.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const std::string staging = device + ".new";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, staging.c_str(), sizeof addr.sun_path - 1);
  ::unlink(staging.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 8) != 0 || ::rename(staging.c_str(), device.c_str()) != 0) {
    return 1;
  }
  int client = -1;
  while (!stop) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {client, POLLIN, 0}};
    if (::poll(fds, client >= 0 ? 2 : 1, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      const int conn = ::accept(listener, nullptr, nullptr);
      if (conn >= 0 && client >= 0) {
        if (refusalDelayMs > 0) ::poll(nullptr, 0, static_cast<int>(refusalDelayMs));
        std::string refusal;
        PutU32Le(refusal, 0xC0000043);
        PutU32Le(refusal, 0);
        (void)!::write(conn, refusal.data(), refusal.size());
        ::close(conn);
      } else if (conn >= 0) {
        client = conn;
      }
    }
    if (client >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
      char header[12];
      if (!ReadAll(client, header, sizeof header)) {
        ::close(client);
        client = -1;
        continue;
      }
      std::string input(GetU32Le(header + 4), '\0');
      if (!ReadAll(client, input.data(), input.size())) {
        ::close(client);
        client = -1;
        continue;
      }
      std::string frame;
      PutU32Le(frame, status);
      PutU32Le(frame, static_cast<std::uint32_t>(reply.size()));
      frame += reply;
      (void)!::write(client, frame.data(), frame.size());
    }
  }
  ::unlink(device.c_str());
  return 0;
}
