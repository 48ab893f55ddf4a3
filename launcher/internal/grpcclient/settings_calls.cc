// Controller updates and the settings the page reads and changes.

#include "launcher/internal/grpcclient/client.h"

namespace kestru::grpcclient {

namespace cg = controllergrpc;

// --- Controller updates -----------------------------------------------------

void Client::CheckForUpdate() {
  async("checkForUpdate", limits_.checkForUpdate,
        Exchange(&Stub::CheckForUpdate, deviceRequest(),
                 [this](const cg::CheckForUpdateResponse& response) {
                   const std::int32_t code = ResponseCodeOf(response);
                   emit(withResult(
                       newEvent("updateresult")
                           .Set("ResponseCode", code)
                           .Set("VersionState", static_cast<std::int32_t>(response.update()))
                           .Set("NewVersion", response.newversion())
                           .Set("ReleaseNotes", response.releasenotes())
                           .Set("DownloadUrl", response.downloadurl()),
                       code));
                 }));
}

void Client::StreamUpdate() {
  std::shared_ptr<Stub> stub = rpc();
  if (!stub) return;
  bool started = false;
  std::string device_id;
  {
    std::lock_guard lock(mu_);
    if (!updateActive_) {
      updateActive_ = started = true;
      device_id = deviceId_;
    }
  }
  // Whether it started or already runs, the page is not told.
  if (!started) return;
  tasks_.Go([this, stub = std::move(stub), device_id = std::move(device_id)] {
    runUpdateStream(*stub, device_id);
  });
}

void Client::runUpdateStream(Stub& stub, const std::string& device_id) {
  {
    cg::UpdateRequest request;
    request.set_deviceid(device_id);
    const ctx::Context connection = connectionContext(stub);
    const StreamEnd end = ReadStream(
        connection, stub, &Stub::Update, request, [this](const cg::UpdateResponse& message) {
          if (ResponseCodeOf(message) != cg::SUCCESS) return false;
          emit(std::move(newEvent("updateprogress")
                             .Set("StatsType", static_cast<std::int32_t>(message.statstype()))
                             .Set("DownloadedStats", message.downloadedstats())));
          return true;
        });
    if (end.received == 0 && !end.status.ok() && !connection.Done()) {
      log_.Warn("streamUpdate failed", {{"err", CallError::FromStatus(end.status)}});
    }
  }
  std::lock_guard lock(mu_);
  updateActive_ = false;
}

std::expected<void, CallError> Client::CancelUpdate() {
  return unguarded("cancelUpdate", Exchange(&Stub::CancelUpdate, deviceRequest(), kIgnoreAnswer));
}

// --- Settings ---------------------------------------------------------------

void Client::GetLocalSettings() {
  async("getLocalSettings", limits_.getLocalSettings,
        Exchange(&Stub::GetLocalSettings, deviceRequest(),
                 [this](const cg::GetLocalSettingsResponse& response) {
                   emitLocalSettings("get", ResponseCodeOf(response),
                                     response.has_settings() ? &response.settings() : nullptr);
                 }));
}

void Client::SetLocalSettings(bool start_with_windows, std::int32_t ui_acknowledge_timeout_sec,
                              std::string refer_language) {
  cg::SetLocalSettingsRequest request;
  cg::LocalSettings& settings = *request.mutable_settings();
  settings.set_startwithwindows(start_with_windows);
  settings.set_uiacknowledgetimeoutsec(ui_acknowledge_timeout_sec);
  settings.set_referlanguage(std::move(refer_language));
  async("setLocalSetting", limits_.setLocalSettings,
        Exchange(
            &Stub::SetLocalSettings,
            [this, request = std::move(request)](cg::SetLocalSettingsRequest& out) {
              out = request;
              out.set_deviceid(DeviceID());
            },
            [this](const cg::SetLocalSettingsResponse& response) {
              emitLocalSettings("set", ResponseCodeOf(response),
                                response.has_settings() ? &response.settings() : nullptr);
            }));
}

void Client::SetLanguage(std::string language) {
  cg::SetLanguageRequest request;
  request.set_referlanguage(language);
  async("setLanguage", limits_.setLanguage,
        Exchange(&Stub::SetLanguage, Sending(std::move(request)),
                 [this, language = std::move(language)](const cg::SetLanguageResponse&) {
                   host_.SetLanguage(language);
                 }));
}

void Client::GetDSCP() {
  unguardedTask(
      "getDSCP", Exchange(&Stub::GetDSCP, deviceRequest(), [this](const cg::GetDSCPResponse& r) {
        const std::int32_t code = ResponseCodeOf(r);
        emit(withResult(newEvent("GetDSCP").Set("code", code).Set("value", r.dscpvalue()), code));
      }));
}

void Client::SetDSCP(std::int32_t value) {
  unguardedTask(
      "setDSCP",
      Exchange(
          &Stub::SetDSCP,
          [this, value](cg::SetDSCPRequest& request) {
            request.set_deviceid(DeviceID());
            request.set_dscpvalue(value);
          },
          [this](const cg::SetDSCPResponse& response) {
            const std::int32_t code = ResponseCodeOf(response);
            emit(withResult(newEvent("SetDSCP").Set("value", nullptr).Set("code", code), code));
          }));
}

void Client::SetStatsOnlyMode(bool enabled) {
  cg::SetStatsOnlyModeRequest request;
  request.set_enabled(enabled);
  unguardedTask("setStatsOnlyMode",
                Exchange(&Stub::SetStatsOnlyMode, Sending(std::move(request)), kIgnoreAnswer));
}

void Client::ToggleAllAutoHook(std::string device_id, bool on) {
  cg::ToggleAllAutoHookRequest request;
  request.set_deviceid(std::move(device_id));
  request.set_allautohook(on);
  async("toggleAllAutoHook", limits_.toggle,
        Exchange(&Stub::ToggleAllAutoHook, Sending(std::move(request)), kIgnoreAnswer));
}

void Client::ToggleAutoDisconnect(std::string device_id, bool on) {
  cg::ToggleAutoDisconnectRequest request;
  request.set_deviceid(std::move(device_id));
  request.set_autodisconnect(on);
  async("toggleAutoDisconnect", limits_.toggle,
        Exchange(&Stub::ToggleAutoDisconnect, Sending(std::move(request)), kIgnoreAnswer));
}

void Client::ToggleExcludeVPNTraffic(std::string device_id, bool on) {
  cg::ToggleExcludeVPNTrafficRequest request;
  request.set_deviceid(std::move(device_id));
  request.set_excludevpntraffic(on);
  async("toggleExcludeVPNTraffic", limits_.toggle,
        Exchange(&Stub::ToggleExcludeVPNTraffic, Sending(std::move(request)), kIgnoreAnswer));
}

void Client::SetProxyPort(std::string device_id, std::int32_t port) {
  cg::SetProxyPortRequest request;
  request.set_deviceid(std::move(device_id));
  request.set_proxyport(port);
  async("setProxyPort", limits_.setProxyPort,
        Exchange(&Stub::SetProxyPort, Sending(std::move(request)), kIgnoreAnswer));
}

}  // namespace kestru::grpcclient
