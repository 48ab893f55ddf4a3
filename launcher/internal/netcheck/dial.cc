#include "launcher/internal/netcheck/dial.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "launcher/internal/url/url.h"

namespace kestru::netcheck {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string ErrnoText(int err) { return std::strerror(err); }

// One connect attempt to one resolved address, ending at `deadline`.
std::expected<void, std::string> ConnectOne(const addrinfo& ai, Clock::time_point deadline) {
  Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (fd.get() < 0) return std::unexpected(ErrnoText(errno));
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return {};
  if (errno != EINPROGRESS) return std::unexpected(ErrnoText(errno));
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected("i/o timeout");
    pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoText(errno));
    if (n == 0) return std::unexpected("i/o timeout");
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      return std::unexpected(ErrnoText(errno));
    }
    if (err != 0) return std::unexpected(ErrnoText(err));
    return {};
  }
}

}  // namespace

std::string DialTarget::Address() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<DialTarget> DialTargetOf(std::string_view text) {
  const auto parsed = url::Parse(text);
  if (!parsed) return std::nullopt;
  DialTarget target{.host = parsed->Hostname()};
  if (target.host.empty()) return std::nullopt;
  if (parsed->port.empty()) {
    target.port = parsed->scheme == "https" ? 443 : 80;
    return target;
  }
  unsigned value = 0;
  const auto& p = parsed->port;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (ec != std::errc() || end != p.data() + p.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  target.port = static_cast<std::uint16_t>(value);
  return target;
}

std::expected<void, std::string> DialTcp(const DialTarget& target,
                                         std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(target.port);
  if (const int rc = ::getaddrinfo(target.host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return std::unexpected(std::string("lookup ") + target.host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, &freeaddrinfo);

  std::string last_error = "no addresses";
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (Clock::now() >= deadline) return std::unexpected("i/o timeout");
    auto connected = ConnectOne(*ai, deadline);
    if (connected) return {};
    last_error = connected.error();
  }
  return std::unexpected("dial tcp " + target.Address() + ": " + last_error);
}

}  // namespace kestru::netcheck
