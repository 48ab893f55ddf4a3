// ICMP echo on Linux: an ICMP datagram socket where the system allows one to
// this user (net.ipv4.ping_group_range), a raw socket otherwise. A socket
// serves one target; its echoes are told apart by sequence number (and a
// raw socket's by its identifier too, as it sees every echo reply).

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
// one of our echoes (its sequence number and status), or an error that
// quotes one; anything else is someone else's.
std::optional<std::pair<std::uint16_t, std::uint32_t>> matchRaw(const std::uint8_t* p,
                                                                std::size_t n, std::uint16_t id) {
  if (n < 20) return std::nullopt;
  const std::size_t ihl = (p[0] & 0x0f) * 4u;
  if (n < ihl + 8) return std::nullopt;
  const std::uint8_t* icmp = p + ihl;
  const int type = icmp[0];
  if (type == ICMP_ECHOREPLY) {
    if (read16(icmp + 4) != id) return std::nullopt;
    return std::pair{read16(icmp + 6), icmpstatus::kSuccess};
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
  if (echo[0] != ICMP_ECHO || read16(echo + 4) != id) return std::nullopt;
  return std::pair{read16(echo + 6), statusOf(type, icmp[1])};
}

// An ICMP error for a datagram socket's echo, from its error queue, with the
// sequence number of the echo it quotes when it quotes one.
struct QueuedError {
  std::optional<std::uint16_t> seq;
  EchoReply reply;
};

std::optional<QueuedError> readErrorQueue(int fd) {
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
  const ssize_t n = ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  QueuedError out;
  // The kernel hands back the echo it could not deliver.
  if (n >= 8 && data[0] == ICMP_ECHO) out.seq = read16(data + 6);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
    sock_extended_err err;
    std::memcpy(&err, CMSG_DATA(c), sizeof err);
    EchoReply& reply = out.reply;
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
    return out;
  }
  // Something was queued but not an error we know: drop it and go on.
  out.seq.reset();
  out.reply.status = icmpstatus::kGeneralFailure;
  return out;
}

std::atomic<std::uint16_t> nextId{static_cast<std::uint16_t>(::getpid() * 7919u)};

double millisBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Short waits, so that a cancelled task stops soon; an arriving answer ends
// the wait at once.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

}  // namespace

std::expected<std::unique_ptr<EchoSocket>, std::string> EchoSocket::Open(const IpAddress& ip,
                                                                         int size, int ttl,
                                                                         bool dontFragment) {
  const auto v4 = ip.V4Bytes();
  if (!v4) return std::unexpected(std::string("unsupported"));
  if (size < 0 || size > 65500) return std::unexpected(std::string("invalid payload size"));

  const Socket opened = openIcmp();
  if (opened.fd < 0) return std::unexpected(fdio::ErrnoText(errno));
  UniqueFd fd(opened.fd);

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
  return std::unique_ptr<EchoSocket>(
      new EchoSocket(std::move(fd), opened.raw, nextId.fetch_add(1), *v4, size));
}

EchoSocket::EchoSocket(UniqueFd fd, bool raw, std::uint16_t id,
                       const std::array<std::uint8_t, 4>& to, int size)
    : fd_(std::move(fd)),
      raw_(raw),
      id_(id),
      to_(to),
      packet_(8 + static_cast<std::size_t>(size)),
      buffer_(packet_.size() + 624) {
  packet_[0] = ICMP_ECHO;
  packet_[4] = static_cast<std::uint8_t>(id >> 8);
  packet_[5] = static_cast<std::uint8_t>(id);
  for (std::size_t i = 0; i < static_cast<std::size_t>(size); ++i) {
    packet_[8 + i] = static_cast<std::uint8_t>(echoPayloadByte(i));
  }
}

std::expected<std::optional<EchoReply>, std::string> EchoSocket::Send(std::uint16_t seq) {
  packet_[2] = packet_[3] = 0;
  packet_[6] = static_cast<std::uint8_t>(seq >> 8);
  packet_[7] = static_cast<std::uint8_t>(seq);
  // Datagram sockets fill in the checksum (and their own identifier).
  if (raw_) {
    const std::uint16_t sum = checksum(packet_.data(), packet_.size());
    packet_[2] = static_cast<std::uint8_t>(sum >> 8);
    packet_[3] = static_cast<std::uint8_t>(sum);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_addr, to_.data(), 4);
  const auto start = Clock::now();
  if (::sendto(fd_.get(), packet_.data(), packet_.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) >= 0) {
    sent_[seq] = start;
    return std::nullopt;
  }
  const int e = errno;
  EchoReply reply;
  reply.elapsedMs = millisBetween(start, Clock::now());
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

void EchoSocket::WaitReadable(Clock::time_point until) const {
  const auto now = Clock::now();
  const auto wait = until > now ? until - now : Clock::duration::zero();
  pollfd p{fd_.get(), POLLIN, 0};
  const int timeoutMs =
      static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
  ::poll(&p, 1, timeoutMs);
}

std::optional<EchoSocket::Answer> EchoSocket::answerTo(std::uint16_t seq, EchoReply reply) {
  const auto it = sent_.find(seq);
  if (it == sent_.end()) return std::nullopt;
  reply.elapsedMs = millisBetween(it->second, Clock::now());
  sent_.erase(it);
  return Answer{seq, std::move(reply)};
}

std::vector<EchoSocket::Answer> EchoSocket::Drain() {
  std::vector<Answer> answers;
  if (!raw_) {
    while (auto error = readErrorQueue(fd_.get())) {
      // An error that names no echo (a local one) belongs to the only echo
      // in flight, when there is just one.
      auto seq = error->seq;
      if (!seq && sent_.size() == 1) seq = sent_.begin()->first;
      if (!seq) continue;
      if (auto answer = answerTo(*seq, std::move(error->reply))) answers.push_back(*answer);
    }
  }
  while (true) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(fd_.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    std::optional<std::pair<std::uint16_t, std::uint32_t>> matched;
    if (raw_) {
      matched = matchRaw(buffer_.data(), static_cast<std::size_t>(n), id_);
    } else if (n >= 8 && buffer_[0] == ICMP_ECHOREPLY) {
      matched = std::pair{read16(buffer_.data() + 6), icmpstatus::kSuccess};
    }
    if (!matched) continue;
    EchoReply reply;
    reply.status = matched->second;
    reply.from = fromSockaddr(from);
    if (auto answer = answerTo(matched->first, std::move(reply))) answers.push_back(*answer);
  }
  return answers;
}

void EchoSocket::Forget(std::uint16_t seq) { sent_.erase(seq); }

std::expected<EchoReply, std::string> icmpEcho(const ctx::Context& ctx, const IpAddress& ip,
                                               int size, int ttl, bool dontFragment,
                                               std::chrono::microseconds timeout) {
  auto socket = EchoSocket::Open(ip, size, ttl, dontFragment);
  if (!socket) return std::unexpected(socket.error());
  constexpr std::uint16_t kSeq = 1;
  // Whole milliseconds, at least one, as the wait is given to the system.
  const auto limit = std::max(std::chrono::floor<std::chrono::milliseconds>(timeout),
                              std::chrono::milliseconds(1));
  const auto start = Clock::now();
  auto sent = (*socket)->Send(kSeq);
  if (!sent) return std::unexpected(sent.error());
  if (*sent) return **sent;
  const auto deadline = start + limit;
  while (true) {
    for (auto& answer : (*socket)->Drain()) {
      if (answer.seq == kSeq) return answer.reply;
    }
    const auto now = Clock::now();
    if (now >= deadline || ctx.Done()) {
      EchoReply reply;
      reply.status = icmpstatus::kTimedOut;
      reply.elapsedMs = millisBetween(start, now);
      return reply;
    }
    (*socket)->WaitReadable(std::min(deadline, now + kWaitSlice));
  }
}

EchoProbes::EchoProbes(std::unique_ptr<EchoSocket> socket, Judge judge)
    : socket_(std::move(socket)), judge_(std::move(judge)) {}

namespace {
std::uint16_t seqOf(int index) { return static_cast<std::uint16_t>(index + 1); }
int indexOf(std::uint16_t seq) { return static_cast<int>(seq) - 1; }
}  // namespace

void EchoProbes::Send(int index) {
  auto sent = socket_->Send(seqOf(index));
  if (!sent) {
    ready_.push_back({index, {}});
  } else if (*sent) {
    ready_.push_back({index, {judge_(**sent), (*sent)->elapsedMs}});
  }
}

std::vector<ProbeChannel::Finished> EchoProbes::Collect(const ctx::Context& ctx,
                                                        ctx::Clock::time_point until) {
  std::vector<Finished> done = std::move(ready_);
  ready_.clear();
  if (done.empty() && !ctx.Done())
    socket_->WaitReadable(std::min(until, Clock::now() + kWaitSlice));
  for (auto& answer : socket_->Drain()) {
    done.push_back({indexOf(answer.seq), {judge_(answer.reply), answer.reply.elapsedMs}});
  }
  return done;
}

void EchoProbes::Forget(int index) { socket_->Forget(seqOf(index)); }

}  // namespace kestru::nettest
