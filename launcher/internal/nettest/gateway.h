#pragma once

// Asking the home router for its external address over UPnP: SSDP discovery
// of an Internet Gateway Device on the LAN, its device description, and the
// SOAP action GetExternalIPAddress of its WAN connection service. Only LAN
// gateways are believed: every address involved must be private or
// link-local.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/nettest/address.h"
#include "launcher/internal/nettest/udp_socket.h"

namespace kestru::nettest {

inline constexpr const char* kSsdpSearchTargets[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
};
inline constexpr std::chrono::seconds kSsdpWait{2};
inline constexpr std::chrono::seconds kGatewayRequestLimit{3};
inline constexpr std::size_t kDescriptionCap = 1 << 20;
inline constexpr std::size_t kSoapCap = 64 << 10;
inline constexpr std::size_t kSsdpDatagramCap = 2048;

// Private (10/8, 172.16/12, 192.168/16, fc00::/7) or link-local
// (169.254/16, fe80::/10).
bool isLAN(const IpAddress& ip);

// The M-SEARCH datagram for one search target.
std::string ssdpSearch(std::string_view target);

// The Location of an SSDP answer when it is an http(s) URL whose host is a
// LAN address literal.
std::optional<std::string> ssdpLocation(std::span<const std::uint8_t> datagram);

struct WanService {
  std::string serviceType;
  std::string controlUrl;  // absolute
};

// The first WAN connection service of a device description, depth first,
// its control URL resolved against URLBase (when it parses) or
// `descriptionUrl`. Errors: the XML's, "no WAN connection service",
// "control URL isn't on the LAN".
std::expected<WanService, std::string> decodeDescription(std::string_view body,
                                                         const std::string& descriptionUrl);

// NewExternalIPAddress of a GetExternalIPAddress response, or "no external
// IP in response".
std::expected<IpAddress, std::string> decodeExternalIP(std::string_view body);

// The request body of GetExternalIPAddress.
std::string soapExternalIPBody(std::string_view serviceType);

// `ref` resolved against the absolute URL `base`; none when either does not
// parse.
std::optional<std::string> resolveReference(const std::string& base, const std::string& ref);

// Where M-SEARCH goes: the SSDP multicast group, unless the settings point
// it elsewhere.
inline constexpr const char* kSsdpGroup = "239.255.255.250:1900";

// The Locations of the LAN gateways that answer the searches sent to `to`
// ("IPv4:port") within `wait`, each once, in order of arrival; answers from
// beyond the LAN are passed over. The search runs on `socket` (any
// unconnected UDP socket: the same seam as the STUN exchange's), so that the
// logic is tested without the network.
std::expected<std::vector<std::string>, std::string> ssdpDiscoverOn(const ctx::Context& ctx,
                                                                    UdpSocket& socket,
                                                                    std::chrono::milliseconds wait,
                                                                    const std::string& to);
// The same on a real socket.
std::expected<std::vector<std::string>, std::string> ssdpDiscover(
    const ctx::Context& ctx, std::chrono::milliseconds wait, const std::string& to = kSsdpGroup);
std::expected<WanService, std::string> igdControl(const ctx::Context& ctx,
                                                  const std::string& descriptionUrl);
std::expected<IpAddress, std::string> soapExternalIP(const ctx::Context& ctx,
                                                     const WanService& service);
std::expected<IpAddress, std::string> upnpExternalIP(const ctx::Context& ctx,
                                                     const std::string& searchTo = kSsdpGroup);

}  // namespace kestru::nettest
