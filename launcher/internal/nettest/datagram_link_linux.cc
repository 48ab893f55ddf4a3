#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/nettest/datagram_link.h"
#include "launcher/internal/nettest/fd.h"
#include "launcher/internal/nettest/socket_address_linux.h"

namespace kestru::nettest {
namespace {

class SocketLink final : public DatagramLink {
 public:
  SocketLink(UniqueFd sock, UniqueFd wake) : sock_(std::move(sock)), wake_(std::move(wake)) {}

  bool send(std::span<const std::uint8_t> datagram) override {
    ssize_t sent = ::send(sock_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
    // An error the network reported for an earlier datagram comes back on
    // the next call, and this datagram is then not sent: try once more.
    if (sent < 0 && errno != EBADF && errno != EPIPE) {
      sent = ::send(sock_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
    }
    return sent >= 0;
  }

  std::expected<Datagram, ReceiveError> receive(std::span<std::uint8_t> buffer) override {
    pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    while (true) {
      fds[0].revents = fds[1].revents = 0;
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(ReceiveError{.closed = true});
      }
      if (fds[1].revents != 0) return std::unexpected(ReceiveError{.closed = true});
      const ssize_t n = ::recv(sock_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      const auto arrived = Clock::now();
      if (n >= 0) return Datagram{static_cast<std::size_t>(n), arrived};
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::unexpected(ReceiveError{.code = errno});
    }
  }

  void close() override {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  UniqueFd sock_;
  UniqueFd wake_;  // an eventfd that tells the reader to end
};

}  // namespace

std::expected<std::unique_ptr<DatagramLink>, std::string> dialDatagramLink(
    const PingdEndpoint& to) {
  const SocketAddress addr = ToSocketAddress(to.ip, to.port);
  UniqueFd sock(::socket(addr.family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (sock.get() < 0) return std::unexpected(fdio::ErrnoText("socket", errno));
  if (::connect(sock.get(), addr.get(), addr.length) != 0) {
    return std::unexpected(fdio::ErrnoText("connect", errno));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return std::unexpected(fdio::ErrnoText("eventfd", errno));
  return std::make_unique<SocketLink>(std::move(sock), std::move(wake));
}

void NetworkErrorNotes::note(int code) {
  {
    std::lock_guard lock(mu_);
    if (!seen_.insert(code).second) return;
  }
  log_.Info("network error on a relay link; reading on",
            {{"link", what_}, {"error", fdio::ErrnoText(code)}});
}

}  // namespace kestru::nettest
