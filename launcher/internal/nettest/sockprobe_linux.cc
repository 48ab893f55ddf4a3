#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/nettest/fd.h"
#include "launcher/internal/nettest/result.h"
#include "launcher/internal/nettest/socket_address_linux.h"
#include "launcher/internal/nettest/sockprobe.h"

namespace kestru::nettest {

namespace {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start) {
  return RoundMs(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

// Waits for `events` on fd until the deadline or until ctx ends, in short
// slices so that a cancelled task stops soon; the poll result bits, or 0.
short waitFor(const ctx::Context& ctx, int fd, short events, Clock::time_point deadline) {
  while (!ctx.Done()) {
    const auto now = Clock::now();
    if (now >= deadline) return 0;
    const auto slice = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50));
    pollfd p{fd, events, 0};
    const int rc = ::poll(
        &p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (rc > 0) return p.revents;
    if (rc < 0 && errno != EINTR) return POLLERR;
  }
  return 0;
}

}  // namespace

bool isRefused(const std::error_code& error) {
  if (error.category() != std::system_category() && error.category() != std::generic_category()) {
    return false;
  }
  return error.value() == ECONNREFUSED || error.value() == ECONNRESET;
}

ProbeOutcome tcpProbe(const ctx::Context& ctx, const IpAddress& ip, std::uint16_t port,
                      std::chrono::microseconds timeout) {
  const SocketAddress to = ToSocketAddress(ip, port);
  const UniqueFd fd(::socket(to.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return {};
  const auto start = Clock::now();
  int error = 0;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      const short revents = waitFor(ctx, fd.get(), POLLOUT, start + timeout);
      if (revents == 0) return {false, millisSince(start)};
      socklen_t length = sizeof error;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
  }
  const double rtt = millisSince(start);
  if (error == 0) return {true, rtt};
  return {isRefused(std::error_code(error, std::system_category())), rtt};
}

ProbeOutcome udpProbe(const ctx::Context& ctx, const IpAddress& ip, std::uint16_t port,
                      std::chrono::microseconds timeout) {
  const SocketAddress to = ToSocketAddress(ip, port);
  const UniqueFd fd(::socket(to.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return {};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0) {
    return {};
  }
  auto deadline = Clock::now() + timeout;
  if (auto taskDeadline = ctx.Deadline(); taskDeadline && *taskDeadline < deadline) {
    deadline = *taskDeadline;
  }
  const auto start = Clock::now();
  if (::send(fd.get(), "", 0, 0) < 0) return {};
  std::uint8_t reply[1500];
  while (true) {
    const short revents = waitFor(ctx, fd.get(), POLLIN, deadline);
    if (revents == 0) return {false, millisSince(start)};
    const ssize_t n = ::recv(fd.get(), reply, sizeof reply, 0);
    if (n >= 0) return {true, millisSince(start)};
    const int error = errno;
    if (error == EAGAIN || error == EINTR) continue;
    return {isRefused(std::error_code(error, std::system_category())), millisSince(start)};
  }
}

std::expected<std::unique_ptr<SocketProbes>, std::string> SocketProbes::Open(Kind kind,
                                                                             const IpAddress& ip,
                                                                             std::uint16_t port) {
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return std::unexpected(fdio::ErrnoText(errno));
  return std::unique_ptr<SocketProbes>(new SocketProbes(kind, ip, port, std::move(epoll)));
}

SocketProbes::SocketProbes(Kind kind, const IpAddress& ip, std::uint16_t port, UniqueFd epoll)
    : kind_(kind), ip_(ip), port_(port), epoll_(std::move(epoll)) {}

void SocketProbes::Send(int index) {
  const SocketAddress to = ToSocketAddress(ip_, port_);
  const bool tcp = kind_ == Kind::kTcp;
  UniqueFd fd(
      ::socket(to.family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    ready_.push_back({index, {}});
    return;
  }
  const auto start = Clock::now();
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0) {
    const int error = errno;
    if (!tcp || error != EINPROGRESS) {
      // A UDP socket that cannot connect sends nothing; a TCP connect that
      // failed at once has its answer already.
      ready_.push_back(
          {index, tcp ? ProbeOutcome{isRefused(std::error_code(error, std::system_category())),
                                     millisSince(start)}
                      : ProbeOutcome{}});
      return;
    }
  } else if (tcp) {
    ready_.push_back({index, {true, millisSince(start)}});
    return;
  }
  if (!tcp && ::send(fd.get(), "", 0, 0) < 0) {
    ready_.push_back({index, {}});
    return;
  }
  epoll_event event{};
  event.events = tcp ? EPOLLOUT : EPOLLIN;
  event.data.u64 = static_cast<std::uint64_t>(index);
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &event) != 0) {
    ready_.push_back({index, {}});
    return;
  }
  probes_.emplace(index, Probe{std::move(fd), start});
}

std::optional<ProbeOutcome> SocketProbes::finish(const Probe& probe) {
  int error = 0;
  if (kind_ == Kind::kTcp) {
    socklen_t length = sizeof error;
    if (::getsockopt(probe.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  } else {
    std::uint8_t reply[1500];
    if (::recv(probe.fd.get(), reply, sizeof reply, MSG_DONTWAIT) < 0) error = errno;
    // Woken for nothing: it keeps waiting.
    if (error == EAGAIN || error == EINTR) return std::nullopt;
  }
  const double rtt = millisSince(probe.start);
  if (error == 0) return ProbeOutcome{true, rtt};
  return ProbeOutcome{isRefused(std::error_code(error, std::system_category())), rtt};
}

std::vector<ProbeChannel::Finished> SocketProbes::Collect(const ctx::Context& ctx,
                                                          ctx::Clock::time_point until) {
  std::vector<Finished> done = std::move(ready_);
  ready_.clear();
  int timeoutMs = 0;
  if (done.empty() && !ctx.Done()) {
    // Short waits, so that a cancelled task stops soon.
    const auto now = Clock::now();
    const auto wait = std::clamp<Clock::duration>(until - now, Clock::duration::zero(),
                                                  std::chrono::milliseconds(50));
    timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
  }
  epoll_event events[64];
  const int n = ::epoll_wait(epoll_.get(), events, 64, timeoutMs);
  for (int k = 0; k < n; ++k) {
    const int index = static_cast<int>(events[k].data.u64);
    const auto it = probes_.find(index);
    if (it == probes_.end()) continue;
    const auto outcome = finish(it->second);
    if (!outcome) continue;
    done.push_back({index, *outcome});
    Forget(index);
  }
  return done;
}

void SocketProbes::Forget(int index) {
  const auto it = probes_.find(index);
  if (it == probes_.end()) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd.get(), nullptr);
  probes_.erase(it);
}

}  // namespace kestru::nettest
