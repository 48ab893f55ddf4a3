#include "launcher/internal/fdio/interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "launcher/internal/fdio/fdio.h"

namespace kestru::fdio {

std::expected<std::vector<InterfaceEntry>, std::string> ListInterfaces() {
  // The longest link-layer address an adapter record keeps.
  constexpr int kMaxHardwareBytes = 8;
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::unexpected(ErrnoText(errno));
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(head, &::freeifaddrs);

  std::vector<InterfaceEntry> out;
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    const std::string name = entry->ifa_name;
    auto known = std::find_if(out.begin(), out.end(),
                              [&](const InterfaceEntry& i) { return i.name == name; });
    if (known == out.end())
      known = out.insert(out.end(), InterfaceEntry{.name = name, .hardware = {}, .addresses = {}});
    known->flags |= entry->ifa_flags;
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      known->hardware.assign(link->sll_addr,
                             link->sll_addr + std::min<int>(link->sll_halen, kMaxHardwareBytes));
    } else if (family == AF_INET) {
      InterfaceAddress address;
      std::memcpy(address.bytes.data(),
                  &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
      known->addresses.push_back(address);
    } else if (family == AF_INET6) {
      InterfaceAddress address{.v6 = true};
      std::memcpy(address.bytes.data(),
                  &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, 16);
      known->addresses.push_back(address);
    }
  }
  return out;
}

}  // namespace kestru::fdio
