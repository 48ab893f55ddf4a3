#pragma once

// What the RPC client tells about game sessions. The overlay service is
// told; the client only needs this header.

#include <string>

#include "launcher/controllergrpc/controllergrpc.pb.h"

namespace kestru::overlay {

class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  // A game session began or was found running.
  virtual void SessionStarted(const std::string& game_session_id, const std::string& game_name) = 0;
  // A Stop call succeeded.
  virtual void SessionStopped(const std::string& game_session_id) = 0;
  // Every notification whose code is SUCCESS, before the client handles it.
  virtual void Notification(const ::controllergrpc::StreamNotificationResponse& message) = 0;
};

}  // namespace kestru::overlay
