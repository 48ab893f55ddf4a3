#pragma once

// The fixed keys and display names under which the driver's objects appear
// in the filtering platform; other tools recognise the driver by them.

#include "Morvane/kp/kp.h"

namespace kestru::morvane {

inline constexpr kp::GUID kProviderKey = {
    0xA1DE2511, 0x9381, 0x4EE4, {0xB1, 0x95, 0xD4, 0xDE, 0x5B, 0xD2, 0x40, 0xE8}};
inline constexpr kp::GUID kRedirectCalloutV4Key = {
    0x6B2ABEAC, 0x2E1A, 0x4BB0, {0xBF, 0x50, 0x8F, 0xFB, 0x7B, 0x3B, 0x9B, 0xA1}};
inline constexpr kp::GUID kRedirectCalloutV6Key = {
    0x36744071, 0x3318, 0x4BA6, {0x96, 0x25, 0x45, 0x34, 0x70, 0x50, 0x8E, 0xCB}};
inline constexpr kp::GUID kDatagramCalloutKey = {
    0x7AED9E2C, 0x2596, 0x402E, {0x92, 0xC4, 0xB1, 0x11, 0xBA, 0x56, 0x03, 0xC3}};
inline constexpr kp::GUID kInboundCalloutKey = {
    0xE57B9C0B, 0x46E5, 0x4B8F, {0x97, 0x50, 0x60, 0x39, 0x25, 0xC1, 0xD7, 0x9C}};

inline constexpr char16_t kProviderName[] = u"Kestru Engine Provider";
inline constexpr char16_t kRedirectCalloutName[] = u"Kestru Redirect Callout";
inline constexpr char16_t kDatagramCalloutName[] = u"Kestru Datagram Callout";
inline constexpr char16_t kInboundCalloutName[] = u"Kestru Datagram Inbound Callout";
inline constexpr char16_t kRedirectFilterV4Name[] = u"Kestru Redirect Filter IPv4";
inline constexpr char16_t kRedirectFilterV6Name[] = u"Kestru Redirect Filter IPv6";
inline constexpr char16_t kDatagramFilterName[] = u"Kestru Datagram Filter";
inline constexpr char16_t kInboundFilterName[] = u"Kestru Datagram Inbound Filter";

inline constexpr char16_t kDeviceName[] = u"\\Device\\Morvane";
inline constexpr char16_t kSymbolicLinkName[] = u"\\DosDevices\\Global\\Morvane";
// The control-device initialisation's descriptor: system and administrators, all access.
inline constexpr char16_t kDeviceInitSddl[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
// The device's own descriptor: system all access, administrators read, write
// and execute. No entry for everyone: any local user could otherwise start,
// stop and re-aim redirection.
inline constexpr char16_t kDeviceSddl[] = u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)";

}  // namespace kestru::morvane
