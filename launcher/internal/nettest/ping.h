#pragma once

// The "ping" diagnostic: round trips to up to 32 targets at once by ICMP
// echo, TCP connect or UDP.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "launcher/internal/json/value.h"
#include "launcher/internal/nettest/result.h"
#include "launcher/internal/nettest/stats.h"

namespace kestru::nettest {

class Service;

struct PingOpts {
  std::int64_t count = 0;
  double intervalMs = 0;
  double timeoutMs = 0;
  std::string protocol{};
  std::int64_t port = 0;
  std::int64_t size = 0;
  std::int64_t ttl = 0;
};

// Fills defaults in place; empty when valid, else the first failing rule's
// message.
std::string normalize(PingOpts& opts);

// Decodes the page's options object (member names in any letter case).
std::expected<void, std::string> DecodeJson(const nlohmann::json& in, PingOpts& out);

struct PingTarget {
  std::string target;
  std::string ip;
  std::string replyFrom;
  Stats stats;
  Result result;

  json::Value ToJson() const;
};

struct PingResult {
  std::vector<PingTarget> results;
  Result result;

  json::Value ToJson() const;
};

inline constexpr std::size_t kMaxPingTargets = 32;

PingResult Ping(Service& s, const std::string& requestId, const std::vector<std::string>& targets,
                PingOpts opts);

}  // namespace kestru::nettest
