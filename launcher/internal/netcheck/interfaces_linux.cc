#include <net/if.h>

#include "launcher/internal/fdio/interfaces.h"
#include "launcher/internal/netcheck/interfaces.h"

namespace kestru::netcheck {
namespace {

class LinuxInterfaces final : public InterfaceSource {
 public:
  std::expected<std::vector<Interface>, std::string> List() const override {
    auto entries = fdio::ListInterfaces();
    if (!entries) return std::unexpected(entries.error());
    std::vector<Interface> out;
    out.reserve(entries->size());
    for (const auto& entry : *entries) {
      out.push_back({.name = entry.name,
                     .up = (entry.flags & IFF_UP) != 0,
                     .loopback = (entry.flags & IFF_LOOPBACK) != 0});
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
