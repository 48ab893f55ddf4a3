#include "launcher/internal/netcheck/dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/url/url.h"

namespace kestru::netcheck {
namespace {

using Clock = std::chrono::steady_clock;

using Fd = fdio::UniqueFd;

// One connect attempt to one resolved address, ending at `deadline`.
std::expected<void, std::string> ConnectOne(const ResolvedAddress& to, Clock::time_point deadline) {
  Fd fd(::socket(to.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0) return std::unexpected(fdio::ErrnoText(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.address), to.length) == 0) {
    return {};
  }
  if (errno != EINPROGRESS) return std::unexpected(fdio::ErrnoText(errno));
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected("i/o timeout");
    pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fdio::ErrnoText(errno));
    if (n == 0) return std::unexpected("i/o timeout");
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      return std::unexpected(fdio::ErrnoText(errno));
    }
    if (err != 0) return std::unexpected(fdio::ErrnoText(err));
    return {};
  }
}

using Lookup = std::expected<std::vector<ResolvedAddress>, std::string>;

// Resolves on a worker of its own so that the caller can give up at
// `deadline`: a resolver may block far longer than that (a dead name server),
// and a blocking lookup cannot be interrupted. An abandoned worker finishes
// on its own; it shares only `Pending` with the caller, never the caller's
// stack, so nothing it touches goes away before it does.
Lookup ResolveBy(const Resolver& resolve, const DialTarget& target, Clock::time_point deadline) {
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Lookup> result;
  };
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, resolve, host = target.host, port = target.port] {
      Lookup result = resolve(host, port);
      std::lock_guard lock(pending->mu);
      pending->result = std::move(result);
      pending->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected("lookup " + target.host + ": " + e.what());
  }
  std::unique_lock lock(pending->mu);
  if (!pending->cv.wait_until(lock, deadline, [&] { return pending->result.has_value(); })) {
    return std::unexpected("lookup " + target.host + ": i/o timeout");
  }
  return std::move(*pending->result);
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

Resolver SystemResolver() {
  return [](const std::string& host,
            std::uint16_t port) -> std::expected<std::vector<ResolvedAddress>, std::string> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
      return std::unexpected("lookup " + host + ": " + ::gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, &freeaddrinfo);
    std::vector<ResolvedAddress> out;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
      ResolvedAddress a{.family = ai->ai_family, .length = ai->ai_addrlen};
      std::memcpy(&a.address, ai->ai_addr, ai->ai_addrlen);
      out.push_back(a);
    }
    return out;
  };
}

std::expected<void, std::string> DialTcp(const DialTarget& target, std::chrono::milliseconds limit,
                                         const Resolver& resolve) {
  const auto deadline = Clock::now() + limit;
  auto addresses = ResolveBy(resolve, target, deadline);
  if (!addresses) return std::unexpected(addresses.error());

  std::string last_error = "no addresses";
  for (const auto& address : *addresses) {
    if (Clock::now() >= deadline) return std::unexpected("i/o timeout");
    auto connected = ConnectOne(address, deadline);
    if (connected) return {};
    last_error = connected.error();
  }
  return std::unexpected("dial tcp " + target.Address() + ": " + last_error);
}

}  // namespace kestru::netcheck
