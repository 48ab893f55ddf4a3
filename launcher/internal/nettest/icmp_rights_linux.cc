#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "launcher/internal/nettest/fd.h"
#include "launcher/internal/nettest/icmp_rights.h"

namespace kestru::nettest {

std::optional<std::string> icmpDenied() {
  const UniqueFd datagram(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (datagram.get() >= 0) return std::nullopt;
  const int datagramError = errno;
  const UniqueFd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (raw.get() >= 0) return std::nullopt;
  const int rawError = errno;
  const auto denied = [](int e) { return e == EACCES || e == EPERM; };
  if (!denied(datagramError) || !denied(rawError)) return std::nullopt;
  return "ICMP isn't allowed for this user (the system's ping group range leaves it out and it "
         "may not open raw sockets)";
}

}  // namespace kestru::nettest
