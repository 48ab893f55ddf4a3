#pragma once

// The classify functions of the driver's four callouts and the completion of
// their injections.

#include "Morvane/kp/kp.h"

namespace kestru::morvane {

// Connect-redirect layers, IPv4 and IPv6: reports connections, redirects TCP
// to the proxy and enters redirected UDP flows in the flow table.
kp::FWPS_CALLOUT_CLASSIFY_FN ConnectRedirectClassify;
// Outbound datagram-data layer, IPv4: sends a redirected flow's datagrams to
// the relay instead.
kp::FWPS_CALLOUT_CLASSIFY_FN DatagramClassify;
// Inbound IP packet layer, IPv4: hands the relay's answers to the flow's
// socket as if they came from the real peer.
kp::FWPS_CALLOUT_CLASSIFY_FN InboundPacketClassify;
// Completion of both injections: frees the context and the clone.
kp::FWPS_INJECT_COMPLETE_FN InjectionComplete;

// The Internet checksum of `bytes` (an even count): the ones' complement of
// the ones' complement sum of its 16-bit words, as stored in the header.
kp::UINT16 InternetChecksum(const kp::UINT8* bytes, kp::ULONG length);

}  // namespace kestru::morvane
