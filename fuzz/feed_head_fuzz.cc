// Parses arbitrary bytes as the head of an overlay feed request: once as any
// caller may hand them over, and once cut where the server cuts a head, at
// the end FindHeadEnd reports.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "launcher/feed/head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)kestru::feed::http::ParseHead(bytes);
  if (const auto end = kestru::feed::http::FindHeadEnd(bytes)) {
    if (auto parsed = kestru::feed::http::ParseHead(bytes.substr(0, *end))) {
      (void)parsed->request.headers.Get("Host");
    }
  }
  return 0;
}
