// morvane-live-peer: the clients and servers of the live redirection tests
// and benchmark. The tests copy it under several names, so that the driver's
// program patterns match one copy and not another.
//
//   tcp-server PORT                  answer "from=PEER|" and the bytes read, per connection
//   tcp-echo PORT                    send back every byte read, per connection
//   udp-server PORT                  answer each datagram with "from=PEER|" and its bytes
//   tcp-client ADDR PORT MESSAGE [SOURCE_PORT]
//                                    print "local=OWN|" and the answer
//   udp-client ADDR PORT MESSAGE MS  print "local=OWN|reply-from=SOURCE|" and the answer, then any
//                                    further datagram in the next MS milliseconds as "extra-from="
//   udp-send FROM_PORT ADDR PORT MESSAGE

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

sockaddr_in endpoint(const char* address, const char* port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  inet_pton(AF_INET, address, &out.sin_addr);
  return out;
}

std::string text(const sockaddr_in& address) {
  char buffer[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, buffer, sizeof buffer);
  return std::string(buffer) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string localOf(int fd) {
  sockaddr_in own{};
  socklen_t length = sizeof own;
  getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length);
  return text(own);
}

int bound(int type, std::uint16_t port) {
  const int fd = socket(AF_INET, type, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(3);
  if (type == SOCK_STREAM && listen(fd, 16) != 0) std::exit(3);
  return fd;
}

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = write(fd, data, size);
    if (sent <= 0) return;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

std::string readAll(int fd) {
  std::string out;
  char buffer[65536];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(got));
  return out;
}

int tcpServer(std::uint16_t port) {
  const int listener = bound(SOCK_STREAM, port);
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    if (fd < 0) continue;
    std::thread([fd, peer] {
      const std::string answer = "from=" + text(peer) + "|" + readAll(fd);
      writeAll(fd, answer.data(), answer.size());
      close(fd);
    }).detach();
  }
}

int tcpEcho(std::uint16_t port) {
  const int listener = bound(SOCK_STREAM, port);
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([fd] {
      std::vector<char> buffer(65536);
      for (ssize_t got; (got = read(fd, buffer.data(), buffer.size())) > 0;) {
        writeAll(fd, buffer.data(), static_cast<std::size_t>(got));
      }
      close(fd);
    }).detach();
  }
}

int udpServer(std::uint16_t port) {
  const int fd = bound(SOCK_DGRAM, port);
  std::vector<char> buffer(65536);
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const ssize_t got =
        recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &length);
    if (got < 0) continue;
    // Benchmark datagrams (first byte 0) come back as they are.
    std::string answer = got > 0 && buffer[0] == 0 ? std::string() : "from=" + text(peer) + "|";
    answer.append(buffer.data(), static_cast<std::size_t>(got));
    sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
  }
}

int tcpClient(const sockaddr_in& server, std::string_view message, std::uint16_t source_port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (source_port != 0) {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_port = htons(source_port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) return 3;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return 1;
  writeAll(fd, message.data(), message.size());
  shutdown(fd, SHUT_WR);
  std::printf("local=%s|%s", localOf(fd).c_str(), readAll(fd).c_str());
  return 0;
}

// Waits up to `ms` for a datagram; its source and bytes.
bool receive(int fd, int ms, sockaddr_in* from, std::string* bytes) {
  pollfd polled{fd, POLLIN, 0};
  if (poll(&polled, 1, ms) <= 0) return false;
  std::vector<char> buffer(65536);
  socklen_t length = sizeof *from;
  const ssize_t got =
      recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(from), &length);
  if (got < 0) return false;
  bytes->assign(buffer.data(), static_cast<std::size_t>(got));
  return true;
}

int udpClient(const sockaddr_in& server, std::string_view message, int linger_ms) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&server),
         sizeof server);
  sockaddr_in from{};
  std::string bytes;
  if (!receive(fd, 5000, &from, &bytes)) return 1;
  // Only the port is this socket's own: it is not bound to an address.
  std::printf("local=%s|reply-from=%s|%s\n", localOf(fd).c_str(), text(from).c_str(),
              bytes.c_str());
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(linger_ms);
  for (auto now = std::chrono::steady_clock::now(); now < end;
       now = std::chrono::steady_clock::now()) {
    const int left =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
    if (receive(fd, left, &from, &bytes)) {
      std::printf("extra-from=%s|%s\n", text(from).c_str(), bytes.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}

int udpSend(std::uint16_t from_port, const sockaddr_in& to, std::string_view message) {
  const int fd = bound(SOCK_DGRAM, from_port);
  return sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                sizeof to) < 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> a(argv + 1, argv + argc);
  auto port = [&](std::size_t i) { return static_cast<std::uint16_t>(std::atoi(argv[i + 1])); };
  if (a.size() == 2 && a[0] == "tcp-server") return tcpServer(port(1));
  if (a.size() == 2 && a[0] == "udp-server") return udpServer(port(1));
  if (a.size() == 2 && a[0] == "tcp-echo") return tcpEcho(port(1));
  if ((a.size() == 4 || a.size() == 5) && a[0] == "tcp-client") {
    return tcpClient(endpoint(argv[2], argv[3]), a[3], a.size() == 5 ? port(4) : 0);
  }
  if (a.size() == 5 && a[0] == "udp-client") {
    return udpClient(endpoint(argv[2], argv[3]), a[3], std::atoi(argv[5]));
  }
  if (a.size() == 5 && a[0] == "udp-send")
    return udpSend(port(1), endpoint(argv[3], argv[4]), a[4]);
  std::fputs(
      "usage: morvane-live-peer "
      "tcp-server|udp-server|tcp-echo|tcp-client|udp-client|udp-send ...\n",
      stderr);
  return 2;
}
