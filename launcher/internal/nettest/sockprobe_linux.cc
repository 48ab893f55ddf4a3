#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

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

}  // namespace kestru::nettest
