// Reads arbitrary bytes as a datagram on the NAT test's STUN socket. The
// transaction id is taken from the datagram itself, so the parser gets past
// the header check and reads the attributes. Whatever parses must hold a
// mapped address of a known family.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "launcher/internal/nettest/stun.h"

using namespace kestru::nettest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StunTransactionId id{};
  if (size >= 20) std::copy(data + 8, data + 20, id.begin());
  const auto r = parseStunResponse(std::span(data, size), id);
  if (!r) return 0;
  if (size < 20) std::abort();
  (void)r->mapped.String();
  if (r->other) (void)r->other->String();
  return 0;
}
