#include "launcher/internal/nettest/nat_test.h"

#include <charconv>
#include <set>

#include "launcher/internal/nettest/service.h"

namespace kestru::nettest {

const char* behaviourName(Behaviour b) {
  switch (b) {
    case Behaviour::kEndpointIndependent:
      return "endpoint-independent";
    case Behaviour::kAddressDependent:
      return "address-dependent";
    case Behaviour::kAddressAndPortDependent:
      return "address-and-port-dependent";
  }
  return "";
}

json::Value NATResult::ToJson() const {
  auto behaviour = [](const std::optional<Behaviour>& b) -> json::Value {
    return b ? json::Value(behaviourName(*b)) : json::Value(nullptr);
  };
  json::Value upnp = json::Value::Record();
  upnp.Set("available", upnpAvailable);
  if (!upnpExternalIp.empty()) upnp.Set("externalIp", upnpExternalIp);
  json::Value out = json::Value::Record();
  out.Set("mapping", behaviour(mapping))
      .Set("filtering", behaviour(filtering))
      .Set("stunServer", stunServer)
      .Set("publicIp", publicIp)
      .Set("upnp", std::move(upnp))
      .Set("cgnat", cgnat ? json::Value(*cgnat) : json::Value(nullptr))
      .Set("ipv6", ipv6);
  result.WriteTo(out);
  return out;
}

bool isShared(const IpAddress& ip) {
  const auto b = ip.V4Bytes();
  return b && (*b)[0] == 100 && (*b)[1] >= 64 && (*b)[1] <= 127;
}

namespace {

bool isPrivate(const IpAddress& ip) {
  if (const auto b = ip.V4Bytes()) {
    const auto& a = *b;
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
  }
  return (ip.bytes()[0] & 0xFE) == 0xFC;
}

}  // namespace

std::optional<bool> cgnat(const std::optional<IpAddress>& upnp,
                          const std::optional<IpAddress>& stunPublic) {
  if (!upnp) return std::nullopt;
  if (isPrivate(*upnp) || isShared(*upnp)) return true;
  if (stunPublic) return !(*stunPublic == *upnp);
  return std::nullopt;
}

namespace {

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port" or "[v6]:port"; a port that is not a number counts as 0.
std::optional<HostPort> splitHostPort(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) value = 0;
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

std::vector<IpAddress> lookup(const ctx::Context& ctx, const NameResolver& resolver,
                              const std::string& host, bool v6, std::chrono::milliseconds limit) {
  std::vector<IpAddress> out;
  if (const auto literal = IpAddress::Parse(host)) {
    if (literal->is_v6() == v6) out.push_back(*literal);
    return out;
  }
  auto answer = resolver(ctx, host, limit);
  if (!answer) return out;
  for (const auto& ip : *answer) {
    if (ip.is_v6() == v6) out.push_back(ip);
  }
  return out;
}

std::optional<UdpEndpoint> resolveOne(const ctx::Context& ctx, const NameResolver& resolver,
                                      const std::string& text) {
  const auto hp = splitHostPort(text);
  if (!hp) return std::nullopt;
  const auto ips = lookup(ctx, resolver, hp->host, false, kStunResolveLimit);
  if (ips.empty()) return std::nullopt;
  return UdpEndpoint{ips.front(), hp->port};
}

bool sameMapping(const UdpEndpoint& a, const UdpEndpoint& b) {
  return a.ip.V4Bytes() == b.ip.V4Bytes() && a.ip == b.ip && a.port == b.port;
}

// Filtering on a fresh socket: changed address and port, then port only.
std::optional<Behaviour> filtering(const ctx::Context& ctx, const UdpEndpoint& server) {
  auto socket = UdpSocket::Open(false);
  if (!socket) return std::nullopt;
  if (!stunExchange(ctx, **socket, server, 0)) return std::nullopt;
  if (stunExchange(ctx, **socket, server, kChangeIp | kChangePort)) {
    return Behaviour::kEndpointIndependent;
  }
  if (ctx.Done()) return std::nullopt;
  if (stunExchange(ctx, **socket, server, kChangePort)) return Behaviour::kAddressDependent;
  if (ctx.Done()) return std::nullopt;
  return Behaviour::kAddressAndPortDependent;
}

struct Verdict {
  MappingAndFiltering behaviour;
  UdpEndpoint mapped;
};

std::optional<Verdict> tryRFC5780(const ctx::Context& ctx, const NatEnv& env,
                                  const logging::Logger& log, const char* label,
                                  const std::string& text) {
  const auto server = resolveOne(ctx, env.resolver, text);
  if (!server) {
    log.Info("nat test: STUN server doesn't resolve; trying next", {{"server", label}});
    return std::nullopt;
  }
  auto socket = UdpSocket::Open(false);
  if (!socket) return std::nullopt;
  const auto test1 = stunExchange(ctx, **socket, *server, 0);
  if (!test1) {
    log.Info("nat test: STUN server didn't answer; trying next",
             {{"server", label}, {"err", test1.error()}});
    return std::nullopt;
  }
  if (!test1->other || test1->other->ip == server->ip) {
    log.Info("nat test: STUN server has no alternate address; trying next", {{"server", label}});
    return std::nullopt;
  }
  const auto found = rfc5780(ctx, *server, *test1, **socket);
  if (!found) {
    log.Warn("nat test: STUN server's alternate address doesn't answer; trying next",
             {{"server", label}, {"other", test1->other->ip.String()}});
    return std::nullopt;
  }
  return Verdict{*found, test1->mapped};
}

struct StunOutcome {
  MappingAndFiltering behaviour;
  std::optional<IpAddress> publicIp;
  std::string label;
};

StunOutcome stunTests(const ctx::Context& ctx, const NatEnv& env, const logging::Logger& log) {
  const auto& servers = env.settings.servers;
  for (std::size_t i = 0; i < servers.size() && i < std::size(kStunLabels); ++i) {
    if (ctx.Done()) break;
    if (auto v = tryRFC5780(ctx, env, log, kStunLabels[i], servers[i])) {
      return {v->behaviour, v->mapped.ip, kStunLabels[i]};
    }
  }
  const FallbackMapping fb = stunMapping(ctx, env);
  return {{fb.mapping, std::nullopt}, fb.publicIp, fb.publicIp ? kFallbackLabel : ""};
}

}  // namespace

std::optional<MappingAndFiltering> rfc5780(const ctx::Context& ctx, const UdpEndpoint& server,
                                           const StunResponse& test1, UdpSocket& socket) {
  MappingAndFiltering out;
  const UdpEndpoint alternateIp{test1.other->ip, server.port};
  const auto test2 = stunQuery(ctx, socket, alternateIp);
  if (!test2) return std::nullopt;
  if (sameMapping(*test2, test1.mapped)) {
    out.mapping = Behaviour::kEndpointIndependent;
  } else if (const auto test3 = stunQuery(ctx, socket, *test1.other)) {
    out.mapping = sameMapping(*test3, *test2) ? Behaviour::kAddressDependent
                                              : Behaviour::kAddressAndPortDependent;
  }
  out.filtering = filtering(ctx, server);
  return out;
}

std::vector<UdpEndpoint> resolveSTUN(const ctx::Context& ctx, bool v6,
                                     const std::vector<std::string>& list,
                                     const NameResolver& resolver) {
  std::vector<UdpEndpoint> out;
  std::set<std::string> taken;
  for (const auto& entry : list) {
    if (ctx.Done()) break;
    const auto hp = splitHostPort(entry);
    if (!hp) continue;
    for (const auto& ip : lookup(ctx, resolver, hp->host, v6, kResolveLimit)) {
      if (taken.insert(ip.String()).second) {
        out.push_back({ip, hp->port});
        break;
      }
    }
  }
  return out;
}

FallbackMapping stunMapping(const ctx::Context& ctx, const NatEnv& env) {
  FallbackMapping out;
  const auto servers = resolveSTUN(ctx, false, env.settings.fallback, env.resolver);
  if (servers.empty()) return out;
  auto socket = UdpSocket::Open(false);
  if (!socket) return out;
  std::optional<UdpEndpoint> m1;
  IpAddress s1;
  for (const auto& server : servers) {
    if (ctx.Done()) break;
    if (m1 && server.ip == s1) continue;
    const auto m = stunQuery(ctx, **socket, server);
    if (!m) continue;
    if (!m1) {
      m1 = *m;
      s1 = server.ip;
      out.publicIp = m->ip;
      continue;
    }
    if (sameMapping(*m, *m1)) {
      out.mapping = Behaviour::kEndpointIndependent;
    } else if (const auto m3 = stunQuery(ctx, **socket, {s1, kFallbackAltPort})) {
      out.mapping = sameMapping(*m3, *m1) ? Behaviour::kAddressDependent
                                          : Behaviour::kAddressAndPortDependent;
    }
    break;
  }
  return out;
}

bool stunIPv6(const ctx::Context& ctx, const NatEnv& env) {
  std::vector<std::string> list = env.settings.servers;
  list.insert(list.end(), env.settings.fallback.begin(), env.settings.fallback.end());
  const auto servers = resolveSTUN(ctx, true, list, env.resolver);
  if (servers.empty()) return false;
  auto socket = UdpSocket::Open(true);
  if (!socket) return false;
  for (const auto& server : servers) {
    if (ctx.Done()) return false;
    if (stunQuery(ctx, **socket, server)) return true;
  }
  return false;
}

NATResult NATTest(Service& s, const std::string& requestId, const NatEnv& env) {
  NATResult out;
  auto admitted = s.begin(kind::kNatTest, requestId, true);
  if (!admitted) {
    out.result = admitted.error();
    return out;
  }
  // What the side threads use lives longer than the run that joins them, and
  // the run is cancelled before they are joined, so a run that fails midway
  // does not wait for them until the time limit.
  const ctx::Scope limit((*admitted)->ctx(), kNatTestLimit);
  const ctx::Context& c = limit.context();
  std::optional<IpAddress> upnpIp;
  bool ipv6 = false;
  RunningTask run(std::move(*admitted));
  Task& task = run.task();
  {
    json::Value step = json::Value::Map();
    step.Set("step", "stun");
    task.progress(std::move(step));

    auto started = run.go([&] {
      if (!env.upnp) return;
      if (auto ip = env.upnp(c)) upnpIp = *ip;
    });
    if (started) started = run.go([&] { ipv6 = stunIPv6(c, env); });
    if (!started) {
      out.result = {kUnavailable, started.error()};
      run.end(out.result);
      return out;
    }
    const StunOutcome stun = stunTests(c, env, s.log());
    run.wait();

    out.ipv6 = ipv6;
    out.mapping = stun.behaviour.mapping;
    out.filtering = stun.behaviour.filtering;
    out.stunServer = stun.label;
    if (stun.publicIp) {
      out.publicIp = stun.publicIp->String();
    } else {
      out.result = {kUnavailable, "no STUN server answered"};
    }
    if (upnpIp) {
      out.upnpAvailable = true;
      out.upnpExternalIp = upnpIp->String();
    }
    out.cgnat = cgnat(upnpIp, stun.publicIp);
    auto name = [](const std::optional<Behaviour>& b) { return b ? behaviourName(*b) : "unknown"; };
    s.log().Info("nat test", {{"server", out.stunServer},
                              {"mapping", name(out.mapping)},
                              {"filtering", name(out.filtering)},
                              {"upnp", out.upnpAvailable},
                              {"cgnat", out.cgnat ? (*out.cgnat ? "true" : "false") : "unknown"},
                              {"ipv6", out.ipv6}});
  }
  run.end(out.result);
  return out;
}

}  // namespace kestru::nettest
