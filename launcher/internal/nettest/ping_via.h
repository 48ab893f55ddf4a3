#pragma once

// The "pingVia" diagnostic: round trips to a public IPv4 target through the
// relay network, composed of three separately measured legs (PC to entry
// relay, entry to exit relay, exit relay to target) for up to four entries.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/json/value.h"
#include "launcher/internal/nettest/ping.h"
#include "launcher/internal/nettest/pingd_conn.h"
#include "launcher/internal/nettest/result.h"
#include "launcher/internal/nettest/stats.h"

namespace kestru::nettest {

class RelayNames;
class Service;

// Relays by address or short name, each optionally with ":port".
struct Route {
  std::vector<std::string> entries;
  std::string exit;
};

// Decodes the page's route object (member names in any letter case).
std::expected<void, std::string> DecodeJson(const nlohmann::json& in, Route& out);

// Averages of each leg, in milliseconds (0 for a leg that never answered).
struct Legs {
  double pcToEntry = 0;
  double entryToExit = 0;
  double exitToTarget = 0;

  json::Value ToJson() const;
};

struct PingViaTarget {
  std::string target;
  std::string ip;
  // Whole rounds: received only when all three legs answered.
  Stats stats;
  Result result;
  std::string entry;
  Legs legs;

  json::Value ToJson() const;
};

struct PingViaResult {
  std::vector<PingViaTarget> results;
  // The legs of the entry with the lowest average; none when no entry answered.
  std::optional<Legs> legs;
  Result result;

  json::Value ToJson() const;
};

inline constexpr std::size_t kMaxRouteEntries = 4;

// A relay's probe address from "ip", "ip:port", "[v6]:port" or a short name
// looked up in `names` (never in DNS). Errors: "bad port in …", "not an IP
// address or LQN ShortName: …", or the lookup's own.
std::expected<PingdEndpoint, std::string> pingdAddr(const ctx::Context& ctx, std::string_view text,
                                                    RelayNames* names);

// The target of the exit leg: a public IPv4 literal (IPv4-mapped counts).
std::expected<std::array<std::uint8_t, 4>, Result> forwardTarget(std::string_view text);

// The connections of one entry's route and what each leg measured, round
// by round. A single-server route (entry and exit the same relay) has no
// entry-to-exit connection; that leg then counts as answered in 0 ms.
class EntryRoute {
 public:
  // Opens the connections; 24000 when a multi-server exit is not IPv4,
  // 24006 when a connection cannot be opened. The connections note the
  // network errors they meet in `log`.
  static std::expected<std::unique_ptr<EntryRoute>, Result> open(const PingdEndpoint& entry,
                                                                 const PingdEndpoint& exit,
                                                                 std::uint8_t forwardKind,
                                                                 std::size_t count,
                                                                 const logging::Logger& log = {});
  // One round's legs in flight, each heard from or not yet.
  struct Round {
    struct Leg {
      PingdConn* conn = nullptr;  // none for a leg a single server skips
      std::shared_ptr<PingdConn::Pending> pending;
      std::optional<ProbeOutcome> outcome;
    };
    std::array<Leg, 3> legs;
  };

  // Sends every leg of a round at once, without waiting for the replies.
  Round send(std::array<std::uint8_t, 4> target);
  // Round i (below the count given to open) once every leg is heard from,
  // waiting until `until` at most: answered only when every leg was, the
  // RTT then their sum. None while a leg may still answer.
  std::optional<ProbeOutcome> finish(const ctx::Context& ctx, int i, Round& round,
                                     ctx::Clock::time_point until,
                                     std::chrono::microseconds timeout);
  // Round i ran out of time: the legs that answered are kept, the others no
  // longer waited for.
  void forget(int i, Round& round);
  // One round from its send to its end, each leg waiting up to `timeout`.
  ProbeOutcome round(const ctx::Context& ctx, int i, std::array<std::uint8_t, 4> target,
                     std::chrono::microseconds timeout);
  // The legs' averages over the first `rounds` rounds.
  Legs legs(std::size_t rounds) const;
  // Whether the entry answered any of the first `rounds` echoes.
  bool entryAnswered(std::size_t rounds) const;

 private:
  EntryRoute(std::unique_ptr<PingdConn> a, std::unique_ptr<PingdConn> b,
             std::unique_ptr<PingdConn> c, std::optional<std::array<std::uint8_t, 4>> exitV4,
             std::size_t count);

  std::unique_ptr<PingdConn> echo_;          // PC to entry
  std::unique_ptr<PingdConn> entryForward_;  // entry to exit; none for a single server
  std::unique_ptr<PingdConn> exitForward_;   // exit to target
  std::optional<std::array<std::uint8_t, 4>> exitV4_;
  void keep(int i, const Round& round);

  mutable std::mutex mu_;  // guards the slots
  std::vector<std::optional<double>> leg1_, leg2_, leg3_;
};

// One entry's rounds on the caller's thread, each sent on schedule whatever
// is still waiting; `onRound` is called after each finished round.
void pingViaEntry(const ctx::Context& ctx, PingViaTarget& out, const PingdEndpoint& entry,
                  const PingdEndpoint& exit, std::array<std::uint8_t, 4> target,
                  std::uint8_t forwardKind, const PingOpts& opts,
                  const std::function<void()>& onRound, const logging::Logger& log = {});

PingViaResult PingVia(Service& s, const std::string& requestId, const Route& route,
                      const std::string& target, PingOpts opts);

}  // namespace kestru::nettest
