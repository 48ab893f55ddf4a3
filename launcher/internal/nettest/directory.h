#pragma once

// The relay node directory: a JSON document of relays by name, fetched from
// the path-tool service and kept for ten minutes. A failed refresh keeps the
// copy already held; only a first fetch that fails makes names unavailable.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/nettest/address.h"
#include "launcher/internal/nettest/resolve.h"

namespace kestru::nettest {

// Where the directory document comes from.
class DirectorySource {
 public:
  virtual ~DirectorySource() = default;
  // The body of a 200 answer, or why there is none ("HTTP 503", a transport
  // error, a body that is too large).
  virtual std::expected<std::string, std::string> Get(const ctx::Context& ctx) = 0;
};

// Lower-cased node names and ids to IPv4 addresses.
using NodeMap = std::map<std::string, IpAddress, std::less<>>;

// Decodes a directory document: one JSON object of nodes by name, each with
// "id", "address" and "address_ipv6". Nodes without an IPv4 "address" are
// skipped; a document with none left is an error ("empty directory").
std::expected<NodeMap, std::string> decodeDirectory(std::string_view body);

// The fixed texts the errors of a lookup start with.
inline constexpr std::string_view kDirectoryUnavailable = "LQN directory unavailable";
inline constexpr std::string_view kUnknownName = "unknown LQN";

// The result code for an error of a relay address: a directory that could
// not be had, a name it does not know, or anything else (a malformed text).
int lookupCode(std::string_view error);

class NodeDirectory final : public RelayNames {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a fetched copy is used before the next lookup fetches again.
  static constexpr std::chrono::seconds kMaxAge{600};

  explicit NodeDirectory(std::unique_ptr<DirectorySource> source,
                         std::function<Clock::time_point()> now = &Clock::now);

  // The relay's address for `name` (any letter case). Errors start with
  // kDirectoryUnavailable or kUnknownName.
  std::expected<IpAddress, std::string> Lookup(const ctx::Context& ctx,
                                               std::string_view name) override;

 private:
  std::expected<NodeMap, std::string> fetch(const ctx::Context& ctx);

  std::unique_ptr<DirectorySource> source_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  // Set while one lookup fetches; the others wait for its outcome instead
  // of fetching again.
  std::condition_variable cv_;
  bool fetching_ = false;
  std::optional<NodeMap> byName_;
  Clock::time_point fetched_;
  std::string lastError_;
};

}  // namespace kestru::nettest
