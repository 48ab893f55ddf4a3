#include "tools/pingd/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <queue>
#include <random>
#include <system_error>
#include <thread>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/nettest/address.h"
#include "launcher/internal/nettest/icmp.h"
#include "launcher/internal/nettest/pingd_wire.h"

namespace kestru::pingd {
namespace {

using Clock = std::chrono::steady_clock;
using nettest::kForwardIcmp;
using nettest::kForwardUdp;

// Real probes run on a few threads of their own so that a slow target never
// holds up the socket; requests beyond the queue's room are dropped.
constexpr std::size_t kProbeThreads = 8;
constexpr std::size_t kMaxQueuedProbes = 1024;

void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

bool IsEchoRequest(std::span<const std::uint8_t> d) {
  return d.size() >= 6 && d[0] == 0xA0 && d[1] == 0xB0 && d[2] == 0x02 && d[3] == 0x00;
}

bool IsForwardRequest(std::span<const std::uint8_t> d) {
  return d.size() >= 8 && (d[0] == kForwardIcmp || d[0] == kForwardUdp) && d[1] == 0x40;
}

struct Peer {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

struct Outgoing {
  Clock::time_point at;
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> bytes;
  Peer to;
  bool operator>(const Outgoing& o) const { return at != o.at ? at > o.at : seq > o.seq; }
};

struct ProbeJob {
  std::vector<std::uint8_t> request;
  Peer from;
};

// A UDP round trip to ip:port with an echo request: a reply or a refusal
// (the host is there, the port is closed) counts. The RTT in milliseconds, 0
// when nothing came back in time.
double UdpRoundTrip(std::array<std::uint8_t, 4> ip, std::uint16_t port, double timeout_ms) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  std::memcpy(&sin.sin_addr, ip.data(), 4);
  double rtt = 0;
  const auto echo = nettest::encodeEcho(0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0) {
    const auto sent = Clock::now();
    if (::send(fd, echo.data(), echo.size(), 0) >= 0) {
      pollfd p{fd, POLLIN, 0};
      const int wait_ms = static_cast<int>(std::ceil(timeout_ms));
      if (::poll(&p, 1, wait_ms) == 1) {
        std::uint8_t buf[64];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n >= 0 || errno == ECONNREFUSED) {
          rtt = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        }
      }
    }
  }
  ::close(fd);
  return rtt;
}

}  // namespace

std::vector<std::uint8_t> BuildReply(std::span<const std::uint8_t> request, ReplyForm form,
                                     std::uint32_t relayRttUs) {
  if (IsEchoRequest(request)) return {request.begin(), request.end()};
  if (!IsForwardRequest(request)) return {};
  const std::uint8_t kind = request[0];
  const std::uint16_t id = static_cast<std::uint16_t>(request[2] << 8 | request[3]);
  if (form == ReplyForm::kLong) {
    std::vector<std::uint8_t> reply(16, 0);
    reply[0] = kind;
    reply[1] = 0x40;
    Put16(reply, 2, id);
    std::copy_n(request.begin() + 4, 4, reply.begin() + 4);
    Put32(reply, 8, relayRttUs);
    return reply;
  }
  std::vector<std::uint8_t> reply(12, 0);
  reply[0] = static_cast<std::uint8_t>(kind - 1);
  reply[1] = 0x40;
  Put16(reply, 2, id);
  const auto ms = std::min<std::uint32_t>((relayRttUs + 500) / 1000, 0xFFFF);
  Put16(reply, 6, static_cast<std::uint16_t>(ms));
  std::copy_n(request.begin() + 4, 4, reply.begin() + 8);
  return reply;
}

std::uint32_t ModelRttUs(const Options& o, std::array<std::uint8_t, 4> ipv4, double jitter01) {
  if (o.modelRttUs >= 0) return static_cast<std::uint32_t>(o.modelRttUs);
  // A stable 0–30 ms per address, so that different targets look different.
  std::uint32_t h = 2166136261u;
  for (const auto b : ipv4) h = (h ^ b) * 16777619u;
  const double ms = o.modelBaseMs + (h % 3000) / 100.0 + 0.5 * jitter01;
  return static_cast<std::uint32_t>(std::max(1.0, ms * 1000.0));
}

struct Server::State {
  Options options;
  int fd = -1;
  int wakeFd = -1;
  std::uint16_t port = 0;
  std::atomic<std::uint64_t> answered{0};
  std::array<std::atomic<std::uint64_t>, 256> byKind{};

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool stopping = false;
  std::priority_queue<Outgoing, std::vector<Outgoing>, std::greater<>> outgoing;
  std::uint64_t seq = 0;
  std::deque<ProbeJob> probes;
  std::mt19937 random;

  std::thread receiver;
  std::thread sender;
  std::vector<std::thread> probers;

  ~State() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    if (wakeFd >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(wakeFd, &one, sizeof one);
    }
    if (receiver.joinable()) receiver.join();
    if (sender.joinable()) sender.join();
    for (auto& t : probers) {
      if (t.joinable()) t.join();
    }
    if (fd >= 0) ::close(fd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  double chance() { return std::uniform_real_distribution<double>(0, 100)(random); }

  // Queues `reply` for `to` with the configured faults.
  void schedule(std::vector<std::uint8_t> reply, const Peer& to) {
    answered.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu);
      if (options.lossPct > 0 && chance() < options.lossPct) return;
      const bool twice = options.duplicatePct > 0 && chance() < options.duplicatePct;
      double delay = options.delayMs;
      if (options.reorderPct > 0 && chance() < options.reorderPct) delay += options.reorderMs;
      const auto at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double, std::milli>(delay));
      if (twice) outgoing.push({at, seq++, reply, to});
      outgoing.push({at, seq++, std::move(reply), to});
    }
    cv.notify_all();
  }

  void send(const Outgoing& o) const {
    (void)::sendto(fd, o.bytes.data(), o.bytes.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&o.to.addr), o.to.len);
  }

  void sendLoop() {
    std::unique_lock lock(mu);
    while (!stopping) {
      if (outgoing.empty()) {
        cv.wait(lock);
        continue;
      }
      const auto at = outgoing.top().at;
      if (Clock::now() < at) {
        cv.wait_until(lock, at);
        continue;
      }
      Outgoing o = outgoing.top();
      outgoing.pop();
      lock.unlock();
      send(o);
      lock.lock();
    }
  }

  std::uint32_t measure(std::span<const std::uint8_t> request) {
    std::array<std::uint8_t, 4> ip{};
    std::copy_n(request.begin() + 4, 4, ip.begin());
    double ms = 0;
    if (request[0] == kForwardIcmp) {
      const auto timeout =
          std::chrono::microseconds(static_cast<std::int64_t>(options.probeTimeoutMs * 1000));
      const auto reply = nettest::icmpEcho(ctx::Context::Background(), nettest::IpAddress::V4(ip),
                                           32, 0, false, timeout);
      if (reply && reply->status == nettest::icmpstatus::kSuccess) ms = reply->elapsedMs;
    } else {
      ms = UdpRoundTrip(ip, options.udpProbePort, options.probeTimeoutMs);
    }
    if (ms > 0) ms += options.probeAddMs;
    return static_cast<std::uint32_t>(std::llround(ms * 1000));
  }

  void probeLoop() {
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [this] { return stopping || !probes.empty(); });
      if (stopping) return;
      ProbeJob job = std::move(probes.front());
      probes.pop_front();
      lock.unlock();
      const std::uint32_t rtt = measure(job.request);
      schedule(BuildReply(job.request, options.reply, rtt), job.from);
      lock.lock();
    }
  }

  void handle(std::span<const std::uint8_t> request, const Peer& from) {
    if (IsEchoRequest(request) || IsForwardRequest(request)) {
      byKind[request[0]].fetch_add(1, std::memory_order_relaxed);
    }
    if (IsEchoRequest(request)) {
      schedule(BuildReply(request, options.reply, 0), from);
      return;
    }
    if (!IsForwardRequest(request)) return;
    if (!options.probe) {
      std::array<std::uint8_t, 4> ip{};
      std::copy_n(request.begin() + 4, 4, ip.begin());
      double jitter;
      {
        std::lock_guard lock(mu);
        jitter = std::uniform_real_distribution<double>(0, 1)(random);
      }
      schedule(BuildReply(request, options.reply, ModelRttUs(options, ip, jitter)), from);
      return;
    }
    {
      std::lock_guard lock(mu);
      if (probes.size() >= kMaxQueuedProbes) return;
      probes.push_back({{request.begin(), request.end()}, from});
    }
    cv.notify_all();
  }

  void receiveLoop() {
    std::uint8_t buf[1500];
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      Peer from;
      from.len = sizeof from.addr;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from.addr), &from.len);
      if (n < 0) continue;
      handle({buf, static_cast<std::size_t>(n)}, from);
    }
  }
};

std::expected<std::unique_ptr<Server>, std::string> Server::Start(const Options& options) {
  auto state = std::make_unique<State>();
  state->options = options;
  state->random.seed(options.seed);
  const auto ip = nettest::IpAddress::Parse(options.listen);
  if (!ip) return std::unexpected("not an IP address: " + options.listen);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!ip->is_v6()) {
    auto& sin = reinterpret_cast<sockaddr_in&>(addr);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(options.port);
    std::memcpy(&sin.sin_addr, ip->bytes().data(), 4);
    len = sizeof sin;
  } else {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(addr);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(options.port);
    std::memcpy(&sin6.sin6_addr, ip->bytes().data(), 16);
    len = sizeof sin6;
  }
  state->fd = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (state->fd < 0) return std::unexpected(fdio::ErrnoText("socket", errno));
  if (::bind(state->fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return std::unexpected(fdio::ErrnoText("bind " + options.listen, errno));
  }
  if (::getsockname(state->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(fdio::ErrnoText("getsockname", errno));
  }
  state->port = ntohs(addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(addr).sin_port
                                                : reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
  state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wakeFd < 0) return std::unexpected(fdio::ErrnoText("eventfd", errno));
  try {
    State* s = state.get();
    state->sender = std::thread([s] { s->sendLoop(); });
    if (options.probe) {
      for (std::size_t i = 0; i < kProbeThreads; ++i) {
        state->probers.emplace_back([s] { s->probeLoop(); });
      }
    }
    state->receiver = std::thread([s] { s->receiveLoop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("threads: ") + e.what());
  }
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}
Server::~Server() = default;

std::uint16_t Server::port() const { return state_->port; }
std::uint64_t Server::answered() const { return state_->answered.load(); }
std::uint64_t Server::requests(std::uint8_t kind) const { return state_->byKind[kind].load(); }

}  // namespace kestru::pingd
