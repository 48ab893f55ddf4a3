#pragma once

// The "natTest" diagnostic: the NAT's mapping and filtering behaviour by
// RFC 5780 discovery against two STUN servers (or a rougher mapping verdict
// from a fallback list), the public address, whether a UPnP gateway reports
// an external address, whether carrier-grade NAT is likely, and whether
// IPv6 reaches a STUN server.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/json/value.h"
#include "launcher/internal/logging/logger.h"
#include "launcher/internal/nettest/gateway.h"
#include "launcher/internal/nettest/resolve.h"
#include "launcher/internal/nettest/result.h"
#include "launcher/internal/nettest/stun_client.h"

namespace kestru::nettest {

class Service;

inline constexpr const char* kStunLabels[] = {"stunprotocol", "kestru"};
inline constexpr const char* kFallbackLabel = "google";
// The fallback servers' second port, for the address-dependent check.
inline constexpr std::uint16_t kFallbackAltPort = 19305;
inline constexpr std::chrono::seconds kNatTestLimit{15};
inline constexpr std::chrono::seconds kStunResolveLimit{3};

enum class Behaviour { kEndpointIndependent, kAddressDependent, kAddressAndPortDependent };
const char* behaviourName(Behaviour b);

struct NATResult {
  std::optional<Behaviour> mapping, filtering;
  std::string stunServer;
  std::string publicIp;
  bool upnpAvailable = false;
  std::string upnpExternalIp;
  std::optional<bool> cgnat;
  bool ipv6 = false;
  Result result;

  json::Value ToJson() const;
};

// What the test reaches out with; tests replace the resolver and gateway.
struct NatEnv {
  StunSettings settings;
  NameResolver resolver = SystemResolver();
  std::function<std::expected<IpAddress, std::string>(const ctx::Context&)> upnp =
      [](const ctx::Context& c) { return upnpExternalIP(c); };
};

NATResult NATTest(Service& s, const std::string& requestId, const NatEnv& env);

// 100.64.0.0/10.
bool isShared(const IpAddress& ip);
// Carrier-grade NAT likely, from the gateway's external address and the
// address STUN saw; none when it cannot be judged.
std::optional<bool> cgnat(const std::optional<IpAddress>& upnp,
                          const std::optional<IpAddress>& stunPublic);

// The pieces below are the test's steps, exposed for their own tests.
struct MappingAndFiltering {
  std::optional<Behaviour> mapping, filtering;
};
// Tests II and III on `socket`, and the filtering tests on a fresh socket;
// none when Test II failed.
std::optional<MappingAndFiltering> rfc5780(const ctx::Context& ctx, const UdpEndpoint& server,
                                           const StunResponse& test1, UdpSocket& socket);

struct FallbackMapping {
  std::optional<Behaviour> mapping;
  std::optional<IpAddress> publicIp;
};
FallbackMapping stunMapping(const ctx::Context& ctx, const NatEnv& env);

// At most one address per entry, of the family asked for, none repeated.
std::vector<UdpEndpoint> resolveSTUN(const ctx::Context& ctx, bool v6,
                                     const std::vector<std::string>& list,
                                     const NameResolver& resolver);

bool stunIPv6(const ctx::Context& ctx, const NatEnv& env);

}  // namespace kestru::nettest
