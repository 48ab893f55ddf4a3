// Test helper: listens on one TCP port on both 127.0.0.1 and ::1, writes the
// port number to the file named by its first argument, and waits to be killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

int ListenV4(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0) return -1;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int ListenV6(int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  for (int attempt = 0; attempt < 20; ++attempt) {
    int port = 0;
    const int v4 = ListenV4(&port);
    if (v4 < 0) return 3;
    if (ListenV6(port) < 0) {
      ::close(v4);
      continue;  // the port is taken on ::1; pick another
    }
    const std::string tmp = std::string(argv[1]) + ".tmp";
    std::ofstream(tmp) << port << "\n";
    std::rename(tmp.c_str(), argv[1]);
    std::printf("listening on %d\n", port);
    std::fflush(stdout);
    for (;;) ::pause();
  }
  return 4;
}
