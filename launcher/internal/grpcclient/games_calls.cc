// Installed games: loading, the update stream, searching, and the
// per-game launch settings.

#include "launcher/internal/csjson/csjson.h"
#include "launcher/internal/grpcclient/client.h"

namespace kestru::grpcclient {

namespace cg = controllergrpc;

Client::Call Client::loadInstalledGamesCall(bool force) {
  return Exchange(
      &Stub::LoadInstalledGames,
      [this, force](cg::LoadInstalledGamesRequest& request) {
        request.set_deviceid(DeviceID());
        request.set_force(force);
      },
      [this](const cg::LoadInstalledGamesResponse& response) {
        const std::int32_t code = ResponseCodeOf(response);
        report(InfoEvent::kInstalledGames, code);
        if (code == cg::SUCCESS) emitInstalledGames(response.installedapps());
      });
}

void Client::LoadInstalledGames() {
  async("loadInstalledGames", limits_.loadInstalledGames, loadInstalledGamesCall(false));
}

void Client::ForceLoadInstalledGames() {
  async("forceLoadInstalledGames", limits_.forceLoadInstalledGames, loadInstalledGamesCall(true));
}

void Client::StreamUpdateInstalledGames() {
  std::shared_ptr<Stub> stub = rpc();
  if (!stub) return;
  const ctx::Context connection = connectionContext(*stub);
  std::shared_ptr<ctx::Scope> scope;
  std::string device_id;
  {
    std::lock_guard lock(mu_);
    if (!installedCancel_) {
      scope = std::make_shared<ctx::Scope>(connection);
      installedCancel_ = scope;
      device_id = deviceId_;
    }
  }
  // Whether it started or already runs, the page is not told.
  if (!scope) return;
  tasks_.Go([this, scope, stub = std::move(stub), device_id = std::move(device_id)] {
    runInstalledGamesStream(scope, *stub, device_id);
  });
}

void Client::runInstalledGamesStream(const std::shared_ptr<ctx::Scope>& scope, Stub& stub,
                                     const std::string& device_id) {
  {
    cg::StreamUpdateInstalledGamesRequest request;
    request.set_deviceid(device_id);
    const StreamEnd end = ReadStream(
        scope->context(), stub, &Stub::StreamUpdateInstalledGames, request,
        [this](const cg::StreamUpdateInstalledGamesResponse& message) {
          if (ResponseCodeOf(message) != cg::SUCCESS) return false;
          if (message.found()) {
            const cg::InstalledAppData* game = &message.appdata();
            rememberGames({&game, 1});
          }
          emitGameProgress("updateinstalledgame", message.percentage(),
                           message.has_appdata() ? &message.appdata() : nullptr, message.found());
          return true;
        });
    if (end.received == 0 && !end.status.ok() && !scope->context().Done()) {
      log_.Warn("streamUpdateInstalledGames failed", {{"err", CallError::FromStatus(end.status)}});
    }
  }
  {
    std::lock_guard lock(mu_);
    if (installedCancel_ == scope) installedCancel_.reset();
  }
  scope->Cancel();
}

void Client::SearchForGame(std::string device_id, std::string search_path) {
  cg::SearchForGamesRequest request;
  request.set_deviceid(std::move(device_id));
  request.set_searchpath(std::move(search_path));
  async("searchForGame", limits_.searchForGame,
        Exchange(&Stub::SearchForGames, Sending(std::move(request)),
                 [this](const cg::SearchForGamesResponse& response) {
                   if (ResponseCodeOf(response) != cg::SUCCESS) return;
                   emitListOf("gamesearchresult", "searchResult",
                              csjson::Messages(response.gamesearchresults()));
                 }));
}

void Client::CancelSearchForGame(std::string device_id) {
  cg::CancelSearchForGamesRequest request;
  request.set_deviceid(std::move(device_id));
  async("cancelSearchForGame", limits_.cancelSearchForGame,
        Exchange(&Stub::CancelSearchForGames, Sending(std::move(request)), kIgnoreAnswer));
}

void Client::SetAppAutoStart(std::string app_meta_id, std::string config_id,
                             std::string app_meta_cover_url, std::string name,
                             bool allow_auto_start) {
  cg::SetAppAutoStartRequest request;
  cg::AppAutoStartData& app = *request.mutable_installedapp();
  app.set_appmetaid(std::move(app_meta_id));
  app.set_configid(std::move(config_id));
  app.set_appmetacoverurl(std::move(app_meta_cover_url));
  app.set_name(std::move(name));
  app.set_allowautostart(allow_auto_start);
  async("setAppAutoStart", limits_.setAppAutoStart,
        Exchange(&Stub::SetAppAutoStart, Sending(std::move(request)),
                 reportAnswer(InfoEvent::kAutoStart)));
}

void Client::SetAppDefaultAutoHookConfig(std::string app_meta_id, std::string config_id,
                                         bool default_auto_hook) {
  cg::SetAppDefaultAutoHookConfigRequest request;
  cg::AppDefaultConfigData& app = *request.mutable_installedapp();
  app.set_appmetaid(std::move(app_meta_id));
  app.set_configid(std::move(config_id));
  app.set_defaultautohook(default_auto_hook);
  async("setAppDefaultAutoHook", limits_.setAppDefaultAutoHook,
        Exchange(&Stub::SetAppDefaultAutoHookConfig, Sending(std::move(request)),
                 reportAnswer(InfoEvent::kAutoHook)));
}

}  // namespace kestru::grpcclient
