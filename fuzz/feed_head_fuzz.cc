// Parses arbitrary bytes as the head of an overlay feed request: once as any
// caller may hand them over, and once cut where the server cuts a head, at
// the end FindHeadEnd reports. The parser stops at the first empty line, so
// both must give the same answer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "launcher/feed/head.h"

namespace {

using kestru::feed::http::HeadError;
using kestru::feed::http::ParsedHead;

bool Same(const std::expected<ParsedHead, HeadError>& a,
          const std::expected<ParsedHead, HeadError>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().status == b.error().status && a.error().message == b.error().message;
  const auto& x = a->request;
  const auto& y = b->request;
  return x.method == y.method && x.target == y.target && x.path == y.path && x.host == y.host &&
         x.minorVersion == y.minorVersion && x.headers.fields() == y.headers.fields() &&
         a->hasBody == b->hasBody;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto whole = kestru::feed::http::ParseHead(bytes);
  if (const auto end = kestru::feed::http::FindHeadEnd(bytes)) {
    const auto cut = kestru::feed::http::ParseHead(bytes.substr(0, *end));
    if (!Same(whole, cut)) {
      std::fprintf(stderr, "the head parses differently with what follows its end\n");
      std::abort();
    }
  }
  return 0;
}
