#pragma once

// The classify functions of the driver's four callouts.

#include "Morvane/kp/kp.h"

namespace kestru::morvane {

// Connect-redirect layers, IPv4 and IPv6.
kp::FWPS_CALLOUT_CLASSIFY_FN ConnectRedirectClassify;
// Outbound datagram-data layer, IPv4.
kp::FWPS_CALLOUT_CLASSIFY_FN DatagramClassify;
// Inbound IP packet layer, IPv4.
kp::FWPS_CALLOUT_CLASSIFY_FN InboundPacketClassify;

}  // namespace kestru::morvane
