#include "launcher/internal/nettest/resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

namespace kestru::nettest {

namespace {

// One asynchronous lookup. The resolver's notification holds a reference
// until it has run, so a caller that gave up never leaves it dangling.
struct Lookup {
  std::string name;
  addrinfo hints{};
  gaicb request{};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<Lookup> self;  // the notification's reference

  ~Lookup() {
    if (request.ar_result != nullptr) ::freeaddrinfo(request.ar_result);
  }

  static void notify(sigval value) {
    auto* lookup = static_cast<Lookup*>(value.sival_ptr);
    std::shared_ptr<Lookup> keep;
    {
      std::lock_guard lock(lookup->mu);
      lookup->done = true;
      keep = std::move(lookup->self);
    }
    lookup->cv.notify_all();
  }
};

std::vector<IpAddress> addressesOf(const addrinfo* list) {
  std::vector<IpAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(IpAddress::V4(b));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.push_back(IpAddress::V6(b));
    }
  }
  return out;
}

}  // namespace

NameResolver SystemResolver() {
  return [](const ctx::Context& ctx, const std::string& name,
            std::chrono::milliseconds limit) -> std::expected<std::vector<IpAddress>, std::string> {
    auto lookup = std::make_shared<Lookup>();
    lookup->name = name;
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_DGRAM;  // one entry per address
    lookup->request.ar_name = lookup->name.c_str();
    lookup->request.ar_request = &lookup->hints;
    lookup->self = lookup;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD;
    event.sigev_notify_function = &Lookup::notify;
    event.sigev_value.sival_ptr = lookup.get();
    gaicb* list[] = {&lookup->request};
    if (const int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &event); rc != 0) {
      lookup->self.reset();
      return std::unexpected("lookup " + name + ": " + ::gai_strerror(rc));
    }
    const auto deadline = ctx::Clock::now() + limit;
    std::unique_lock lock(lookup->mu);
    while (!lookup->done) {
      if (ctx.Done()) return std::unexpected("lookup " + name + ": cancelled");
      const auto now = ctx::Clock::now();
      if (now >= deadline) return std::unexpected("lookup " + name + ": i/o timeout");
      // Short waits so that a cancelled task stops waiting soon.
      lookup->cv.wait_for(
          lock, std::min<ctx::Clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
    if (const int rc = ::gai_error(&lookup->request); rc != 0) {
      return std::unexpected("lookup " + name + ": " + ::gai_strerror(rc));
    }
    return addressesOf(lookup->request.ar_result);
  };
}

bool looksLikeShortName(std::string_view target) {
  if (target.empty() || target.size() > 32) return false;
  for (const char c : target) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<IpAddress, std::string> resolve(const ctx::Context& ctx, const std::string& target,
                                              RelayNames* names, const NameResolver& system) {
  if (auto literal = IpAddress::Parse(target)) return *literal;
  if (names != nullptr && looksLikeShortName(target)) {
    if (auto hit = names->Lookup(ctx, target)) return *hit;
  }
  auto answer = system(ctx, target, kResolveLimit);
  if (!answer) return std::unexpected(answer.error());
  if (answer->empty()) return std::unexpected(std::string("no addresses"));
  for (const auto& a : *answer) {
    if (!a.is_v6()) return a;
  }
  return answer->front();
}

}  // namespace kestru::nettest
