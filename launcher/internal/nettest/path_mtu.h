#pragma once

// The "pathMtu" diagnostic: the largest IPv4 packet that reaches a target
// without fragmentation, found with do-not-fragment echoes between 1200 and
// 1500 bytes.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/json/value.h"
#include "launcher/internal/nettest/icmp.h"
#include "launcher/internal/nettest/result.h"

namespace kestru::nettest {

class Service;

struct MTUTry {
  int size = 0;  // whole packet: payload + 8 (ICMP) + 20 (IPv4)
  bool ok = false;
};

struct MTUResult {
  std::string target;
  std::string ip;
  int mtu = 0;
  std::vector<MTUTry> tried;
  Result result;

  json::Value ToJson() const;
};

// One echo as the search sends it; the seam that tests replace.
using EchoFunc = std::function<std::expected<EchoReply, std::string>(
    const ctx::Context&, const IpAddress&, int size, int ttl, bool dontFragment,
    std::chrono::microseconds timeout)>;

MTUResult PathMTU(Service& s, const std::string& requestId, const std::string& target,
                  const EchoFunc& echo = icmpEcho);

}  // namespace kestru::nettest
