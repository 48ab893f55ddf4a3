#pragma once

// How long each controller call may take. The defaults are the product's
// limits; tests pass shorter ones. A call's limit also appears in its
// "deadline exceeded (N)" text.

#include <chrono>

namespace kestru::grpcclient {

struct TimeLimits {
  using ms = std::chrono::milliseconds;

  // Connection and lifetime.
  ms init{3'000};
  ms exitApp{1'000};
  ms heartbeat{1'000};   // "getHeartBeat" and "sendHeartBeat"
  ms unguarded{60'000};  // every call made through the unguarded wrapper

  // Game sessions and statistics.
  ms launch{60'000};
  ms stopGame{60'000};
  ms getCurrentGameSessionId{10'000};
  ms resetCachePath{5'000};
  ms gameSessionCounters{10'000};
  ms traceroute{240'000};

  // Account, installed games, updates and settings.
  ms sendToken{60'000};
  ms getToken{10'000};
  ms getTokenAsyncDefault{10'000};  // when the caller gives no positive number
  ms logout{10'000};
  ms loadInstalledGames{60'000};
  ms forceLoadInstalledGames{120'000};
  ms searchForGame{300'000};
  ms cancelSearchForGame{2'000};
  ms setAppAutoStart{10'000};
  ms setAppDefaultAutoHook{10'000};
  ms checkForUpdate{10'000};
  ms getLocalSettings{10'000};
  ms setLocalSettings{60'000};
  ms setLanguage{10'000};
  ms toggle{2'000};  // the three toggles
  ms setProxyPort{2'000};
  ms log{5'000};
  ms uploadLogFile{600'000};
};

}  // namespace kestru::grpcclient
