// Reads arbitrary bytes as what a gateway on the LAN sends: an SSDP answer,
// a device description and a SOAP answer. Any location or control URL that
// comes out must point at a LAN address.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "launcher/internal/nettest/gateway.h"
#include "launcher/internal/url/url.h"

using namespace kestru::nettest;

namespace {

bool onLan(const std::string& text) {
  const auto u = kestru::url::Parse(text);
  if (!u) return false;
  const auto ip = IpAddress::Parse(u->Hostname());
  return ip && isLAN(*ip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto location = ssdpLocation(std::span(data, std::min(size, kSsdpDatagramCap)))) {
    if (!onLan(*location)) std::abort();
  }
  if (const auto service =
          decodeDescription(text.substr(0, kDescriptionCap), "http://192.168.1.1:5000/d.xml")) {
    if (!onLan(service->controlUrl)) std::abort();
  }
  (void)decodeExternalIP(text.substr(0, kSoapCap));
  return 0;
}
