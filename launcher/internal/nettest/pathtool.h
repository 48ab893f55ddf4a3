#pragma once

// The path-tool service's HTTPS client for the node directory: TLS 1.2 or
// later, a client certificate when one is configured and loads, an optional
// extra authority beside the system's, proxies as the environment says, a
// ten-second limit and a 4 MiB cap on the body.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "launcher/internal/nettest/directory.h"

namespace kestru::nettest {

struct PathToolSettings {
  // The directory document's complete address.
  std::string url;
  // PEM files; empty means none. A certificate and key that cannot be
  // loaded as a pair are left out without a word, and the request goes
  // without a client certificate.
  std::string certFile;
  std::string keyFile;
  std::string caFile;
};

inline constexpr std::chrono::seconds kDirectoryLimit{10};
inline constexpr std::size_t kMaxDirectoryBytes = std::size_t{4} << 20;

std::unique_ptr<DirectorySource> pathtoolClient(const PathToolSettings& settings);

}  // namespace kestru::nettest
