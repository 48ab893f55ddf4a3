// ICMP echo on Linux: an ICMP datagram socket where the system allows one to
// this user (net.ipv4.ping_group_range), a raw socket otherwise. Each echo
// has a socket of its own, so concurrent echoes never see each other's
// answers.

#include <errno.h>
#include <time.h>
// After time.h: the kernel header uses struct timespec.
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/nettest/fd.h"
#include "launcher/internal/nettest/icmp.h"

namespace kestru::nettest {

namespace {

using Clock = std::chrono::steady_clock;

struct Socket {
  int fd = -1;
  bool raw = false;
};

Socket openIcmp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) return {fd, false};
  fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  return {fd, true};
}

std::uint16_t checksum(const std::uint8_t* data, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (length % 2 == 1) sum += data[length - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::uint32_t statusOf(int type, int code) {
  using namespace icmpstatus;
  switch (type) {
    case ICMP_ECHOREPLY:
      return kSuccess;
    case ICMP_DEST_UNREACH:
      switch (code) {
        case ICMP_NET_UNREACH:
          return kDestNetUnreachable;
        case ICMP_PROT_UNREACH:
          return kDestProtUnreachable;
        case ICMP_PORT_UNREACH:
          return kDestPortUnreachable;
        case ICMP_FRAG_NEEDED:
          return kPacketTooBig;
        default:
          return kDestHostUnreachable;
      }
    case ICMP_TIME_EXCEEDED:
      return code == ICMP_EXC_TTL ? kTtlExpiredTransit : 11014;  // reassembly time exceeded
    case ICMP_PARAMETERPROB:
      return 11015;
    default:
      return kGeneralFailure;
  }
}

IpAddress fromSockaddr(const sockaddr_in& sin) {
  std::array<std::uint8_t, 4> b;
  std::memcpy(b.data(), &sin.sin_addr, 4);
  return IpAddress::V4(b);
}

std::uint16_t read16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// A packet read from a raw socket: the IPv4 header, then ICMP. The answer to
// our echo, or an error that quotes it; anything else is someone else's.
std::optional<std::uint32_t> matchRaw(const std::uint8_t* p, std::size_t n, std::uint16_t id,
                                      std::uint16_t seq) {
  if (n < 20) return std::nullopt;
  const std::size_t ihl = (p[0] & 0x0f) * 4u;
  if (n < ihl + 8) return std::nullopt;
  const std::uint8_t* icmp = p + ihl;
  const int type = icmp[0];
  if (type == ICMP_ECHOREPLY) {
    if (read16(icmp + 4) != id || read16(icmp + 6) != seq) return std::nullopt;
    return icmpstatus::kSuccess;
  }
  if (type != ICMP_DEST_UNREACH && type != ICMP_TIME_EXCEEDED && type != ICMP_PARAMETERPROB) {
    return std::nullopt;
  }
  const std::uint8_t* quoted = icmp + 8;
  const std::size_t left = n - ihl - 8;
  if (left < 20) return std::nullopt;
  const std::size_t qihl = (quoted[0] & 0x0f) * 4u;
  if (left < qihl + 8 || quoted[9] != IPPROTO_ICMP) return std::nullopt;
  const std::uint8_t* echo = quoted + qihl;
  if (echo[0] != ICMP_ECHO || read16(echo + 4) != id || read16(echo + 6) != seq) {
    return std::nullopt;
  }
  return statusOf(type, icmp[1]);
}

// An ICMP error for a datagram socket's echo, from its error queue.
std::optional<EchoReply> readErrorQueue(int fd) {
  std::uint8_t data[576];
  std::uint8_t control[512];
  sockaddr_in from{};
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
    sock_extended_err err;
    std::memcpy(&err, CMSG_DATA(c), sizeof err);
    EchoReply reply;
    if (err.ee_origin == SO_EE_ORIGIN_ICMP) {
      reply.status = statusOf(err.ee_type, err.ee_code);
      sockaddr_in offender;
      std::memcpy(&offender, SO_EE_OFFENDER(reinterpret_cast<sock_extended_err*>(CMSG_DATA(c))),
                  sizeof offender);
      if (offender.sin_family == AF_INET) reply.from = fromSockaddr(offender);
    } else if (err.ee_errno == EMSGSIZE) {
      reply.status = icmpstatus::kPacketTooBig;
    } else {
      reply.status = icmpstatus::kGeneralFailure;
    }
    return reply;
  }
  return std::nullopt;
}

std::atomic<std::uint16_t> nextId{static_cast<std::uint16_t>(::getpid() * 7919u)};

}  // namespace

std::expected<EchoReply, std::string> icmpEcho(const ctx::Context& ctx, const IpAddress& ip,
                                               int size, int ttl, bool dontFragment,
                                               std::chrono::microseconds timeout) {
  const auto v4 = ip.V4Bytes();
  if (!v4) return std::unexpected(std::string("unsupported"));
  if (size < 0 || size > 65500) return std::unexpected(std::string("invalid payload size"));

  const Socket opened = openIcmp();
  if (opened.fd < 0) return std::unexpected(fdio::ErrnoText(errno));
  const UniqueFd fd(opened.fd);

  const int hops = ttl > 0 ? ttl : 128;
  const int pmtu = dontFragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  const int on = 1;
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_TTL, &hops, sizeof hops) != 0 ||
      ::setsockopt(fd.get(), IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu) != 0 ||
      (!opened.raw && ::setsockopt(fd.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0)) {
    return std::unexpected(fdio::ErrnoText(errno));
  }
  if (opened.raw) {
    // Only the kinds that can answer an echo.
    icmp_filter filter{~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) |
                         (1u << ICMP_TIME_EXCEEDED) | (1u << ICMP_PARAMETERPROB))};
    ::setsockopt(fd.get(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  }

  const std::uint16_t id = nextId.fetch_add(1);
  const std::uint16_t seq = 1;
  std::vector<std::uint8_t> packet(8 + static_cast<std::size_t>(size));
  packet[0] = ICMP_ECHO;
  packet[4] = static_cast<std::uint8_t>(id >> 8);
  packet[5] = static_cast<std::uint8_t>(id);
  packet[6] = static_cast<std::uint8_t>(seq >> 8);
  packet[7] = static_cast<std::uint8_t>(seq);
  for (std::size_t i = 0; i < static_cast<std::size_t>(size); ++i) {
    packet[8 + i] = static_cast<std::uint8_t>(echoPayloadByte(i));
  }
  // Datagram sockets fill in the checksum (and their own identifier).
  if (opened.raw) {
    const std::uint16_t sum = checksum(packet.data(), packet.size());
    packet[2] = static_cast<std::uint8_t>(sum >> 8);
    packet[3] = static_cast<std::uint8_t>(sum);
  }

  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_addr, v4->data(), 4);

  // Whole milliseconds, at least one, as the wait is given to the system.
  const auto limit = std::max(std::chrono::floor<std::chrono::milliseconds>(timeout),
                              std::chrono::milliseconds(1));
  std::vector<std::uint8_t> buffer(packet.size() + 624);
  const auto start = Clock::now();
  const auto elapsed = [&start] {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  if (::sendto(fd.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) < 0) {
    const int e = errno;
    EchoReply reply;
    reply.elapsedMs = elapsed();
    switch (e) {
      case EMSGSIZE:
        reply.status = icmpstatus::kPacketTooBig;
        return reply;
      case ENETUNREACH:
        reply.status = icmpstatus::kDestNetUnreachable;
        return reply;
      case EHOSTUNREACH:
        reply.status = icmpstatus::kDestHostUnreachable;
        return reply;
      default:
        return std::unexpected(fdio::ErrnoText(e));
    }
  }

  const auto deadline = start + limit;
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline || ctx.Done()) {
      EchoReply reply;
      reply.status = icmpstatus::kTimedOut;
      reply.elapsedMs = elapsed();
      return reply;
    }
    // Short waits so that a cancelled task stops soon; an arriving answer
    // ends the wait at once.
    const auto wait = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50));
    pollfd p{fd.get(), POLLIN, 0};
    const int timeoutMs =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    if (::poll(&p, 1, timeoutMs) <= 0) continue;
    if ((p.revents & POLLERR) != 0) {
      if (auto reply = readErrorQueue(fd.get())) {
        reply->elapsedMs = elapsed();
        return *reply;
      }
    }
    if ((p.revents & POLLIN) == 0) continue;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(fd.get(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) continue;
    const double ms = elapsed();
    std::optional<std::uint32_t> status;
    if (opened.raw) {
      status = matchRaw(buffer.data(), static_cast<std::size_t>(n), id, seq);
    } else if (n >= 8 && buffer[0] == ICMP_ECHOREPLY && read16(buffer.data() + 6) == seq) {
      status = icmpstatus::kSuccess;
    }
    if (!status) continue;
    EchoReply reply;
    reply.status = *status;
    reply.from = fromSockaddr(from);
    reply.elapsedMs = ms;
    return reply;
  }
}

}  // namespace kestru::nettest
