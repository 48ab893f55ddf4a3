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
  ms exit_app{1'000};
  ms heartbeat{1'000};   // "getHeartBeat" and "sendHeartBeat"
  ms unguarded{60'000};  // every call made through the unguarded wrapper

  // Game sessions and statistics.
  ms launch{60'000};
  ms stop_game{60'000};
  ms get_current_game_session_id{10'000};
  ms reset_cache_path{5'000};
  ms game_session_counters{10'000};
  ms traceroute{240'000};

  // Account, installed games, updates and settings.
  ms send_token{60'000};
  ms get_token{10'000};
  ms get_token_async_default{10'000};  // when the caller gives no positive number
  ms logout{10'000};
  ms load_installed_games{60'000};
  ms force_load_installed_games{120'000};
  ms search_for_game{300'000};
  ms cancel_search_for_game{2'000};
  ms set_app_auto_start{10'000};
  ms set_app_default_auto_hook{10'000};
  ms check_for_update{10'000};
  ms get_local_settings{10'000};
  ms set_local_settings{60'000};
  ms set_language{10'000};
  ms toggle{2'000};  // the three toggles
  ms set_proxy_port{2'000};
  ms log{5'000};
  ms upload_log_file{600'000};
};

}  // namespace kestru::grpcclient
