#include "launcher/internal/nettest/stun_peer_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace kestru::nettest::testing {

namespace {

bool isV6(const std::string& ip) { return ip.find(':') != std::string::npos; }

socklen_t makeAddr(const std::string& ip, std::uint16_t port, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (isV6(ip)) {
    auto& a = reinterpret_cast<sockaddr_in6&>(out);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
    return sizeof a;
  }
  auto& a = reinterpret_cast<sockaddr_in&>(out);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return sizeof a;
}

int bindUdp(const std::string& ip, std::uint16_t port) {
  sockaddr_storage a;
  const socklen_t len = makeAddr(ip, port, a);
  const int fd = ::socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void put16(std::vector<std::uint8_t>& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// An address attribute; XORed with the cookie and transaction id when
// `key` is given.
void putAddress(std::vector<std::uint8_t>& b, unsigned type, const sockaddr_storage& s,
                const std::uint8_t* key) {
  const bool v6 = s.ss_family == AF_INET6;
  put16(b, type);
  put16(b, v6 ? 20 : 8);
  b.push_back(0);
  b.push_back(v6 ? 2 : 1);
  std::uint16_t port = v6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(s).sin6_port)
                          : ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port);
  const std::uint8_t* addr =
      v6 ? reinterpret_cast<const std::uint8_t*>(
               &reinterpret_cast<const sockaddr_in6&>(s).sin6_addr)
         : reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in&>(s).sin_addr);
  if (key != nullptr) port ^= static_cast<std::uint16_t>(key[0] << 8 | key[1]);
  put16(b, port);
  for (int i = 0; i < (v6 ? 16 : 4); ++i) b.push_back(addr[i] ^ (key ? key[i] : 0));
}

}  // namespace

StunPeer::StunPeer(StunPeerOptions o) : o_(std::move(o)) {
  fds_[0] = bindUdp(o_.primary, o_.port);
  if (o_.primaryAltPort || !o_.alternate.empty()) fds_[1] = bindUdp(o_.primary, o_.altPort);
  if (!o_.alternate.empty()) {
    fds_[2] = bindUdp(o_.alternate, o_.port);
    fds_[3] = bindUdp(o_.alternate, o_.altPort);
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ok_ = fds_[0] >= 0 && wake_ >= 0 && (!o_.primaryAltPort || fds_[1] >= 0) &&
        (o_.alternate.empty() || (fds_[1] >= 0 && fds_[2] >= 0 && fds_[3] >= 0));
  if (ok_) thread_ = std::thread([this] { serve(); });
}

StunPeer::~StunPeer() {
  const std::uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
  if (wake_ >= 0) ::close(wake_);
}

void StunPeer::serve() {
  std::vector<pollfd> polls;
  std::vector<int> which;
  for (int i = 0; i < 4; ++i) {
    if (fds_[i] < 0) continue;
    polls.push_back({fds_[i], POLLIN, 0});
    which.push_back(i);
  }
  polls.push_back({wake_, POLLIN, 0});
  std::uint8_t in[1500];
  while (::poll(polls.data(), polls.size(), -1) >= 0) {
    if (polls.back().revents != 0) return;
    for (std::size_t p = 0; p + 1 < polls.size(); ++p) {
      if (polls[p].revents == 0) continue;
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(polls[p].fd, in, sizeof in, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 20 || in[0] != 0 || in[1] != 1) continue;
      std::uint32_t flags = 0;
      if (n >= 28 && in[20] == 0 && in[21] == 3) flags = in[27];
      int out = which[p];
      if ((flags & 0x04) != 0 && !o_.alternate.empty()) out ^= 2;
      if ((flags & 0x02) != 0 && fds_[out ^ 1] >= 0) out ^= 1;
      if (fds_[out] < 0) continue;

      std::vector<std::uint8_t> r;
      put16(r, 0x0101);
      put16(r, 0);
      r.insert(r.end(), in + 4, in + 20);
      putAddress(r, 0x0020, from, in + 4);
      if (!o_.alternate.empty() || !o_.claimedAlternate.empty()) {
        sockaddr_storage other;
        makeAddr(o_.claimedAlternate.empty() ? o_.alternate : o_.claimedAlternate, o_.altPort,
                 other);
        putAddress(r, o_.changedAddressOnly ? 0x0005 : 0x802C, other, nullptr);
      }
      sockaddr_storage origin;
      socklen_t originLen = sizeof origin;
      ::getsockname(fds_[out], reinterpret_cast<sockaddr*>(&origin), &originLen);
      putAddress(r, 0x802B, origin, nullptr);
      r[2] = static_cast<std::uint8_t>((r.size() - 20) >> 8);
      r[3] = static_cast<std::uint8_t>(r.size() - 20);
      // Counted first, so a client that has its answer sees the count.
      ++answered_;
      ::sendto(fds_[out], r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }
}

}  // namespace kestru::nettest::testing
