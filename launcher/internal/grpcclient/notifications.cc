// The notification stream: one at a time, each message handled in arrival
// order on the stream's task, and the memory of game names.

#include "launcher/internal/grpcclient/client.h"

namespace kestru::grpcclient {

namespace cg = controllergrpc;

void Client::GetNotifications() {
  std::shared_ptr<Stub> stub = rpc();
  if (!stub) return;
  const ctx::Context connection = connectionContext(*stub);
  StreamSlot slot;
  std::string device_id;
  {
    std::lock_guard lock(mu_);
    if (!notify_) {
      slot = {std::make_shared<ctx::Scope>(connection), std::make_shared<std::latch>(1)};
      notify_ = slot;
      device_id = deviceId_;
    }
  }
  if (!slot) {
    log_.Debug("notification stream already running");
    return;
  }
  tasks_.Go([this, slot, stub = std::move(stub), device_id = std::move(device_id)] {
    runNotificationStream(slot, *stub, device_id);
  });
}

void Client::runNotificationStream(const StreamSlot& slot, Stub& stub,
                                   const std::string& device_id) {
  {
    cg::StreamNotificationRequest request;
    request.set_deviceid(device_id);
    const StreamEnd end =
        ReadStream(slot.scope->context(), stub, &Stub::StreamNotification, request,
                   [this](const cg::StreamNotificationResponse& message) {
                     handleNotification(message);
                     return true;
                   });
    if (!end.status.ok() && !slot.scope->context().Done()) {
      // A failure before the first message is the stream failing to open.
      log_.Warn(end.received == 0 ? "notification stream failed" : "notification stream error",
                {{"err", CallError::FromStatus(end.status)}});
    }
  }
  {
    std::lock_guard lock(mu_);
    if (notify_.scope == slot.scope) notify_ = {};
  }
  slot.scope->Cancel();
  slot.done->count_down();
  log_.Info("notification stream ended");
}

void Client::handleNotification(const cg::StreamNotificationResponse& message) {
  const std::int32_t code = ResponseCodeOf(message);
  const cg::NotificationType type = message.type();
  log_.Debug("notification", {{"type", NotificationTypeName(type)}, {"code", CodeName(code)}});
  report(InfoEvent::kNotification, code);
  if (code != cg::SUCCESS) return;
  if (SessionObserver* o = observer()) o->Notification(message);

  switch (type) {
    case cg::ERROR_FROM_CONTROLLER:
      emitData("controllererror", message.has_errordata() ? &message.errordata() : nullptr);
      break;
    case cg::AUTO_DETECTION_STARTED: {
      {
        std::lock_guard lock(mu_);
        gameSessionId_ = message.autodetectiondata().gamesessionid();
      }
      emitAutoGameLaunched(message.has_autodetectiondata() ? &message.autodetectiondata()
                                                           : nullptr);
      break;
    }
    case cg::MAIN_CONNECTION_ESTABLISHED:
      emitConEstablished(message.has_mainconnectiondata() ? &message.mainconnectiondata()
                                                          : nullptr);
      break;
    case cg::GAME_SESSION_STOPPED: {
      std::shared_ptr<ctx::Scope> ping, latest;
      {
        std::lock_guard lock(mu_);
        // Our own notion of the session is what stopped, whatever the message names.
        stoppedGameSessionId_ = std::exchange(gameSessionId_, std::string());
        ping = ping_.scope;
        latest = latest_.scope;
      }
      emitData("gamestopped",
               message.has_gamesessionstopdata() ? &message.gamesessionstopdata() : nullptr);
      if (ping) ping->Cancel();
      if (latest) latest->Cancel();
      break;
    }
    case cg::DATA_LOG:
      emitData("datalog", message.has_datalog() ? &message.datalog() : nullptr);
      break;
    case cg::INSTALLED_GAME_LOADED: {
      emitInstalledGames(message.installedgames().installedapps());
      std::lock_guard lock(mu_);
      if (installedCancel_) installedCancel_->Cancel();
      break;
    }
    case cg::TOKEN_RENEWED: {
      {
        std::lock_guard lock(mu_);
        accessToken_ = message.newtoken();
      }
      emit(std::move(newEvent("config").Set("accesstoken", message.newtoken())));
      break;
    }
    case cg::INSTALLED_GAME_PROCESS: {
      const cg::NotificationInstalledGameProcess& p = message.installedgameprocess();
      emitGameProgress("installedgameprogress", p.percentage(),
                       p.has_appdata() ? &p.appdata() : nullptr, p.found());
      break;
    }
    case cg::SERVER_NOTIFICATION:
      emitServerNotice(message.has_servernotice() ? &message.servernotice() : nullptr);
      break;
    case cg::CONTROLLER_EVENTS:
      emitData("controllerevent",
               message.has_controllerevent() ? &message.controllerevent() : nullptr);
      break;
    case cg::PING_PROGRESS:
      emitData("controllerevent", message.has_pingprogress() ? &message.pingprogress() : nullptr);
      break;
    default:
      emitUnhandledNotification(message);
      break;
  }
}

void Client::rememberGames(std::span<const cg::InstalledAppData* const> games) {
  std::lock_guard lock(mu_);
  for (const cg::InstalledAppData* game : games) {
    if (!game || game->appmetaid().empty()) continue;
    const std::string& name = game->appmetaname().empty() ? game->name() : game->appmetaname();
    if (!name.empty()) gameNames_[game->appmetaid()] = name;
  }
}

std::string Client::gameName(const std::string& app_meta_id) const {
  std::lock_guard lock(mu_);
  const auto it = gameNames_.find(app_meta_id);
  return it == gameNames_.end() ? std::string() : it->second;
}

}  // namespace kestru::grpcclient
