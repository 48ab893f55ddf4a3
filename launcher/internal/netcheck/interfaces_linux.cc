#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "launcher/internal/netcheck/interfaces.h"

namespace kestru::netcheck {
namespace {

class LinuxInterfaces final : public InterfaceSource {
 public:
  std::expected<std::vector<Interface>, std::string> List() const override {
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) return std::unexpected(std::strerror(errno));
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(head, &freeifaddrs);

    // getifaddrs yields one entry per address; the flags belong to the interface.
    std::vector<Interface> out;
    for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_name == nullptr) continue;
      const std::string name = entry->ifa_name;
      auto known =
          std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == name; });
      if (known == out.end()) known = out.insert(out.end(), Interface{.name = name});
      known->up = known->up || (entry->ifa_flags & IFF_UP) != 0;
      known->loopback = known->loopback || (entry->ifa_flags & IFF_LOOPBACK) != 0;
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<const InterfaceSource> SystemInterfaces() {
  static const auto source = std::make_shared<const LinuxInterfaces>();
  return source;
}

}  // namespace kestru::netcheck
