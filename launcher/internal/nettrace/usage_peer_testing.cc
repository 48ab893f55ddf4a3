// A small traffic source for the usage tests: sends a given number of TCP
// bytes and UDP datagrams to loopback ports and exits.
//   usage_peer <tcp port> <tcp bytes> <udp port> <datagrams> <datagram bytes>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool sendTcp(int port, long bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in to = loopback(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return false;
  std::vector<char> chunk(16384, 't');
  while (bytes > 0) {
    const auto n = ::send(fd, chunk.data(), std::min<long>(bytes, chunk.size()), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes -= n;
  }
  ::close(fd);
  return true;
}

bool sendUdp(int port, long datagrams, long size) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in to = loopback(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return false;
  std::vector<char> datagram(static_cast<std::size_t>(size), 'u');
  for (long i = 0; i < datagrams; ++i) {
    if (::send(fd, datagram.data(), datagram.size(), 0) != size) return false;
  }
  ::close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <tcp port> <tcp bytes> <udp port> <datagrams> <size>\n",
                 argv[0]);
    return 2;
  }
  const auto arg = [argv](int i) { return std::strtol(argv[i], nullptr, 10); };
  if (!sendTcp(static_cast<int>(arg(1)), arg(2))) return 1;
  if (!sendUdp(static_cast<int>(arg(3)), arg(4), arg(5))) return 1;
  return 0;
}
