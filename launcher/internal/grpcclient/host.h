#pragma once

// What the controller client needs from the rest of the launcher: the
// application (Host) and whoever follows game sessions (SessionObserver).
// Both are narrow so that tests can record what the client asks of them.

#include <string>

#include "launcher/internal/json/value.h"

namespace controllergrpc {
class StreamNotificationResponse;
}

namespace kestru::grpcclient {

class Host {
 public:
  virtual ~Host() = default;

  // Delivers one page event (a map whose "type" names it). Must not block on
  // the page: the client calls it from its call and stream tasks.
  virtual void Emit(json::Value event) = 0;
  // After every answered logout, whatever its code.
  virtual void Logout() = 0;
  // Just before every "localsettings" event.
  virtual void BeforeLocalSettings() = 0;
  // After every answered language change, whatever its code.
  virtual void SetLanguage(const std::string& language) = 0;
};

// Told about game sessions. Called from the client's tasks, never under the
// client's lock.
class SessionObserver {
 public:
  virtual ~SessionObserver() = default;

  // A game session began or was found running.
  virtual void SessionStarted(const std::string& game_session_id, const std::string& game_name) = 0;
  // A stop request for the session succeeded.
  virtual void SessionStopped(const std::string& game_session_id) = 0;
  // Every notification whose code is SUCCESS, before the client handles it.
  virtual void Notification(const controllergrpc::StreamNotificationResponse& message) = 0;
};

}  // namespace kestru::grpcclient
