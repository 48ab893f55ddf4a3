#pragma once

// Whether this process may send ICMP echoes at all: through an ICMP datagram
// socket (which the system's ping group range allows per group) or a raw
// socket (which needs the raw-network capability). Without either every
// echo would silently count as lost.

#include <optional>
#include <string>

namespace kestru::nettest {

// Why ICMP isn't allowed for this user, or nothing when an ICMP socket can be
// had (or fails for a reason other than a lack of rights).
std::optional<std::string> icmpDenied();

}  // namespace kestru::nettest
