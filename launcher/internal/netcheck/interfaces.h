#pragma once

// The system's network interface list, behind a seam so that the "is any
// network up" logic can be tested on machines that only have loopback.

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace kestru::netcheck {

struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
};

class InterfaceSource {
 public:
  virtual ~InterfaceSource() = default;
  // Every interface once; an error when the list cannot be read.
  virtual std::expected<std::vector<Interface>, std::string> List() const = 0;
};

// The running system's interfaces.
std::shared_ptr<const InterfaceSource> SystemInterfaces();

// True when at least one interface is up and is not a loopback interface.
bool AnyExternalUp(const std::vector<Interface>& interfaces);

}  // namespace kestru::netcheck
