#pragma once

// What the development controller remembers between calls: its identity,
// the signed-in token, local settings, DSCP value and the game sessions, so
// that answers agree with each other the way a real controller's do.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/controllergrpc/controllergrpc.pb.h"
#include "tools/lqnc/render.h"
#include "tools/lqnc/stats.h"

namespace kestru::lqnc {

struct GameSession {
  std::string id;
  std::string app_meta_id;
  std::string config_id;
  std::string game_name;
  Clock::time_point start;
  std::optional<Clock::time_point> stop;
};

class State {
 public:
  State();

  // DeviceID, Token, GameSessionID, StoppedGameSessionID, AppMetaID, ConfigID,
  // GameName, Version and Now (RFC 3339), for "${Name}" in scenario texts.
  Variables Vars() const;

  std::string device_id() const;
  void set_device_id(std::string id);
  std::string token() const;
  void set_token(std::string token);
  controllergrpc::LocalSettings settings() const;
  void set_settings(const controllergrpc::LocalSettings& settings);
  std::int32_t dscp() const;
  void set_dscp(std::int32_t value);

  // A fresh identifier for a launch ("gs-0001", "gs-0002", ...).
  std::string NextSessionId();
  void StartSession(GameSession session);
  // Ends the current session, if any.
  void StopSession();
  std::optional<GameSession> Current() const;
  // The session `id`, or when empty or unknown the current or last one.
  std::optional<GameSession> SessionOrLatest(const std::string& id) const;

  static constexpr const char* kVersion = "3.8.1-dev";

 private:
  mutable std::mutex mu_;
  std::string device_id_ = "lqnc-dev-0001";
  std::string token_ = "dev-access-token";
  controllergrpc::LocalSettings settings_;
  std::int32_t dscp_ = 46;
  int launches_ = 0;
  std::optional<GameSession> current_;
  std::vector<GameSession> ended_;  // oldest first, a few kept
};

}  // namespace kestru::lqnc
