#pragma once

// The outcomes the client reports to the page as an "info" event with the
// answer's code (or, for the two last, in a form of their own). A call whose
// code the page is not told about reports nothing, and names no event.

namespace kestru::grpcclient {

enum class InfoEvent {
  kSendToken,
  kLaunchGame,
  kStopGame,
  kStatsStreamStarted,
  kStatsStreamsStopped,
  kHistoricalStats,
  kNotification,
  kInstalledGames,
  kSortByPing,
  kTraceroute,
  kGameSessionCounters,
  kAutoStart,
  kAutoHook,
  kLogout,     // no page event: the host is told
  kHeartbeat,  // a "heartbeat" event
};

}  // namespace kestru::grpcclient
