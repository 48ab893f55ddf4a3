// Decodes arbitrary bytes as a relay node directory document. A failure is
// fine; a directory that decodes holds at least one node, every name in
// lower case, every address IPv4.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/internal/nettest/directory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto nodes = kestru::nettest::decodeDirectory(body);
  if (!nodes) return 0;
  if (nodes->empty()) std::abort();
  for (const auto& [name, ip] : *nodes) {
    for (const char c : name) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
    if (ip.is_v6()) std::abort();
  }
  return 0;
}
