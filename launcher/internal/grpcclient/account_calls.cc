// Tokens and account, installed games, controller updates, settings, logs
// and the server notice.

#include <grpcpp/support/sync_stream.h>

#include "launcher/internal/csjson/csjson.h"
#include "launcher/internal/grpcclient/client.h"

namespace kestru::grpcclient {

namespace cg = controllergrpc;

// --- Tokens and account -----------------------------------------------------

void Client::SendToken(std::string user_id, std::string access_token, std::string refresh_token,
                       std::string account_type) {
  async("sendToken", limits_.send_token,
        [this, user_id = std::move(user_id), access_token = std::move(access_token),
         refresh_token = std::move(refresh_token),
         account_type = std::move(account_type)](const ctx::Context& c, Stub& stub) -> Outcome {
          {
            std::lock_guard lock(mu_);
            access_token_ = access_token;
          }
          cg::SetAuthRequest request;
          request.set_userid(user_id);
          request.set_accesstoken(access_token);
          request.set_refreshtoken(refresh_token);
          request.set_accounttype(account_type);
          cg::SetAuthResponse response;
          if (Outcome outcome = Unary(c, stub, &Stub::SetAuth, request, response); !outcome) {
            return outcome;
          }
          info(1, ResponseCodeOf(response));
          return {};
        });
}

void Client::GetToken() {
  async("getToken", limits_.get_token, [this](const ctx::Context& c, Stub& stub) -> Outcome {
    cg::GetTokenRequest request;
    request.set_deviceid(DeviceID());
    cg::GetTokenResponse response;
    if (Outcome outcome = Unary(c, stub, &Stub::GetToken, request, response); !outcome) {
      return outcome;
    }
    const std::int32_t code = ResponseCodeOf(response);
    emit(withResult(newEvent("gettoken").Set("code", code).Set("token", response.token()), code));
    return {};
  });
}

std::expected<TokenResult, CallError> Client::GetTokenAsync(int seconds) {
  const std::shared_ptr<Stub> stub = rpc();
  if (!stub) return std::unexpected(CallError::Host(kNotInitialised));
  const std::chrono::milliseconds limit =
      seconds > 0 ? std::chrono::seconds(seconds) : limits_.get_token_async_default;
  cg::GetTokenRequest request;
  request.set_deviceid(DeviceID());
  cg::GetTokenResponse response;
  ctx::Scope deadline(connectionContext(*stub), limit);
  if (Outcome outcome = Unary(deadline.context(), *stub, &Stub::GetToken, request, response);
      !outcome) {
    return std::unexpected(outcome.error());
  }
  return TokenResult{.response_code = ResponseCodeOf(response), .token = response.token()};
}

void Client::Logout() {
  async("logout", limits_.logout, [this](const ctx::Context& c, Stub& stub) -> Outcome {
    cg::LogoutRequest request;
    request.set_deviceid(DeviceID());
    cg::LogoutResponse response;
    if (Outcome outcome = Unary(c, stub, &Stub::Logout, request, response); !outcome)
      return outcome;
    const std::int32_t code = ResponseCodeOf(response);
    if (code == cg::SUCCESS) {
      std::lock_guard lock(mu_);
      access_token_.clear();
    }
    info(13, code);
    return {};
  });
}

void Client::SetAccountType(std::string account_type) {
  unguardedTask(
      "setAccountType",
      [this, account_type = std::move(account_type)](const ctx::Context& c, Stub& stub) -> Outcome {
        cg::SetAccountTypeRequest request;
        request.set_accounttype(account_type);
        cg::SetAccountTypeResponse response;
        if (Outcome outcome = Unary(c, stub, &Stub::SetAccountType, request, response); !outcome) {
          return outcome;
        }
        info(41, ResponseCodeOf(response));
        return {};
      });
}

std::expected<void, CallError> Client::LoadDevices() {
  return unguarded("loadDevices", [this](const ctx::Context& c, Stub& stub) -> Outcome {
    cg::LoadConnectedDeviceRequest request;
    request.set_deviceid(DeviceID());
    cg::LoadConnectedDeviceResponse response;
    return Unary(c, stub, &Stub::LoadConnectedDevice, request, response);
  });
}

// --- Installed games --------------------------------------------------------

Client::Call Client::loadInstalledGamesCall(bool force) {
  return [this, force](const ctx::Context& c, Stub& stub) -> Outcome {
    cg::LoadInstalledGamesRequest request;
    request.set_deviceid(DeviceID());
    request.set_force(force);
    cg::LoadInstalledGamesResponse response;
    if (Outcome outcome = Unary(c, stub, &Stub::LoadInstalledGames, request, response); !outcome) {
      return outcome;
    }
    const std::int32_t code = ResponseCodeOf(response);
    info(11, code);
    if (code == cg::SUCCESS) emitInstalledGames(response.installedapps());
    return {};
  };
}

void Client::LoadInstalledGames() {
  async("loadInstalledGames", limits_.load_installed_games, loadInstalledGamesCall(false));
}

void Client::ForceLoadInstalledGames() {
  async("forceLoadInstalledGames", limits_.force_load_installed_games,
        loadInstalledGamesCall(true));
}

void Client::StreamUpdateInstalledGames() {
  std::shared_ptr<Stub> stub = rpc();
  if (!stub) return;
  const ctx::Context connection = connectionContext(*stub);
  std::shared_ptr<ctx::Scope> scope;
  std::string device_id;
  {
    std::lock_guard lock(mu_);
    if (!installed_cancel_) {
      scope = std::make_shared<ctx::Scope>(connection);
      installed_cancel_ = scope;
      device_id = device_id_;
    }
  }
  if (!scope) {
    info(14, cg::QUANDREL_ERROR_CODE_STREAM_UPDATE_INSTALLED_GAMES_IS_RUNNING);
    return;
  }
  info(14, cg::SUCCESS);
  tasks_.Go([this, scope, stub = std::move(stub), device_id = std::move(device_id)] {
    runInstalledGamesStream(scope, *stub, device_id);
  });
}

void Client::runInstalledGamesStream(const std::shared_ptr<ctx::Scope>& scope, Stub& stub,
                                     const std::string& device_id) {
  {
    cg::StreamUpdateInstalledGamesRequest request;
    request.set_deviceid(device_id);
    BoundContext call(scope->context());
    std::unique_ptr<grpc::ClientReaderInterface<cg::StreamUpdateInstalledGamesResponse>> reader =
        stub.StreamUpdateInstalledGames(call.get(), request);
    cg::StreamUpdateInstalledGamesResponse message;
    std::size_t received = 0;
    while (reader->Read(&message)) {
      ++received;
      if (ResponseCodeOf(message) != cg::SUCCESS) {
        // Stop reading; the controller's stream ends with the call.
        call.get()->TryCancel();
        break;
      }
      if (message.found()) {
        const cg::InstalledAppData* game = &message.appdata();
        rememberGames({&game, 1});
      }
      emitGameProgress("updateinstalledgame", message.percentage(),
                       message.has_appdata() ? &message.appdata() : nullptr, message.found());
    }
    const grpc::Status status = call.Normalize(reader->Finish());
    if (received == 0 && !status.ok() && !scope->context().Done()) {
      log_.Warn("streamUpdateInstalledGames failed", {{"err", CallError::FromStatus(status)}});
    }
  }
  {
    std::lock_guard lock(mu_);
    if (installed_cancel_ == scope) installed_cancel_.reset();
  }
  scope->Cancel();
}

void Client::SearchForGame(std::string device_id, std::string search_path) {
  async("searchForGame", limits_.search_for_game,
        [this, device_id = std::move(device_id), search_path = std::move(search_path)](
            const ctx::Context& c, Stub& stub) -> Outcome {
          cg::SearchForGamesRequest request;
          request.set_deviceid(device_id);
          request.set_searchpath(search_path);
          cg::SearchForGamesResponse response;
          if (Outcome outcome = Unary(c, stub, &Stub::SearchForGames, request, response);
              !outcome) {
            return outcome;
          }
          const std::int32_t code = ResponseCodeOf(response);
          info(47, code);
          if (code == cg::SUCCESS) {
            emitListOf("gamesearchresult", "searchResult",
                       csjson::Messages(response.gamesearchresults()));
          }
          return {};
        });
}

void Client::CancelSearchForGame(std::string device_id) {
  async("cancelSearchForGame", limits_.cancel_search_for_game,
        [this, device_id = std::move(device_id)](const ctx::Context& c, Stub& stub) -> Outcome {
          cg::CancelSearchForGamesRequest request;
          request.set_deviceid(device_id);
          cg::CancelSearchForGamesResponse response;
          if (Outcome outcome = Unary(c, stub, &Stub::CancelSearchForGames, request, response);
              !outcome) {
            return outcome;
          }
          info(48, ResponseCodeOf(response));
          return {};
        });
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
  async("setAppAutoStart", limits_.set_app_auto_start,
        [this, request = std::move(request)](const ctx::Context& c, Stub& stub) -> Outcome {
          cg::SetAppAutoStartResponse response;
          if (Outcome outcome = Unary(c, stub, &Stub::SetAppAutoStart, request, response);
              !outcome) {
            return outcome;
          }
          info(23, ResponseCodeOf(response));
          return {};
        });
}

void Client::SetAppDefaultAutoHookConfig(std::string app_meta_id, std::string config_id,
                                         bool default_auto_hook) {
  cg::SetAppDefaultAutoHookConfigRequest request;
  cg::AppDefaultConfigData& app = *request.mutable_installedapp();
  app.set_appmetaid(std::move(app_meta_id));
  app.set_configid(std::move(config_id));
  app.set_defaultautohook(default_auto_hook);
  async(
      "setAppDefaultAutoHook", limits_.set_app_default_auto_hook,
      [this, request = std::move(request)](const ctx::Context& c, Stub& stub) -> Outcome {
        cg::SetAppDefaultAutoHookConfigResponse response;
        if (Outcome outcome = Unary(c, stub, &Stub::SetAppDefaultAutoHookConfig, request, response);
            !outcome) {
          return outcome;
        }
        info(38, ResponseCodeOf(response));
        return {};
      });
}

// --- Controller updates -----------------------------------------------------

void Client::CheckForUpdate() {
  async("checkForUpdate", limits_.check_for_update,
        [this](const ctx::Context& c, Stub& stub) -> Outcome {
          cg::CheckForUpdateRequest request;
          request.set_deviceid(DeviceID());
          cg::CheckForUpdateResponse response;
          if (Outcome outcome = Unary(c, stub, &Stub::CheckForUpdate, request, response);
              !outcome) {
            return outcome;
          }
          const std::int32_t code = ResponseCodeOf(response);
          emit(withResult(newEvent("updateresult")
                              .Set("ResponseCode", code)
                              .Set("VersionState", static_cast<std::int32_t>(response.update()))
                              .Set("NewVersion", response.newversion())
                              .Set("ReleaseNotes", response.releasenotes())
                              .Set("DownloadUrl", response.downloadurl()),
                          code));
          return {};
        });
}

void Client::StreamUpdate() {
  std::shared_ptr<Stub> stub = rpc();
  if (!stub) return;
  bool started = false;
  std::string device_id;
  {
    std::lock_guard lock(mu_);
    if (!update_active_) {
      update_active_ = started = true;
      device_id = device_id_;
    }
  }
  if (!started) {
    info(29, cg::QUANDREL_ERROR_CODE_STREAM_UPDATE_IS_RUNNING);
    return;
  }
  info(29, cg::SUCCESS);
  tasks_.Go([this, stub = std::move(stub), device_id = std::move(device_id)] {
    runUpdateStream(*stub, device_id);
  });
}

void Client::runUpdateStream(Stub& stub, const std::string& device_id) {
  {
    cg::UpdateRequest request;
    request.set_deviceid(device_id);
    const ctx::Context connection = connectionContext(stub);
    BoundContext call(connection);
    std::unique_ptr<grpc::ClientReaderInterface<cg::UpdateResponse>> reader =
        stub.Update(call.get(), request);
    cg::UpdateResponse message;
    std::size_t received = 0;
    while (reader->Read(&message)) {
      ++received;
      if (ResponseCodeOf(message) != cg::SUCCESS) {
        call.get()->TryCancel();
        break;
      }
      emit(std::move(newEvent("updateprogress")
                         .Set("StatsType", static_cast<std::int32_t>(message.statstype()))
                         .Set("DownloadedStats", message.downloadedstats())));
    }
    const grpc::Status status = call.Normalize(reader->Finish());
    if (received == 0 && !status.ok() && !connection.Done()) {
      log_.Warn("streamUpdate failed", {{"err", CallError::FromStatus(status)}});
    }
  }
  std::lock_guard lock(mu_);
  update_active_ = false;
}

std::expected<void, CallError> Client::CancelUpdate() {
  return unguarded("cancelUpdate", [this](const ctx::Context& c, Stub& stub) -> Outcome {
    cg::CancelUpdateRequest request;
    request.set_deviceid(DeviceID());
    cg::CancelUpdateResponse response;
    if (Outcome outcome = Unary(c, stub, &Stub::CancelUpdate, request, response); !outcome) {
      return outcome;
    }
    info(33, ResponseCodeOf(response));
    return {};
  });
}

// --- Settings ---------------------------------------------------------------

void Client::GetLocalSettings() {
  async("getLocalSettings", limits_.get_local_settings,
        [this](const ctx::Context& c, Stub& stub) -> Outcome {
          cg::GetLocalSettingsRequest request;
          request.set_deviceid(DeviceID());
          cg::GetLocalSettingsResponse response;
          if (Outcome outcome = Unary(c, stub, &Stub::GetLocalSettings, request, response);
              !outcome) {
            return outcome;
          }
          emitLocalSettings("get", ResponseCodeOf(response),
                            response.has_settings() ? &response.settings() : nullptr);
          return {};
        });
}

void Client::SetLocalSettings(bool start_with_windows, std::int32_t ui_acknowledge_timeout_sec,
                              std::string refer_language) {
  cg::SetLocalSettingsRequest request;
  cg::LocalSettings& settings = *request.mutable_settings();
  settings.set_startwithwindows(start_with_windows);
  settings.set_uiacknowledgetimeoutsec(ui_acknowledge_timeout_sec);
  settings.set_referlanguage(std::move(refer_language));
  async("setLocalSetting", limits_.set_local_settings,
        [this, request = std::move(request)](const ctx::Context& c, Stub& stub) mutable -> Outcome {
          request.set_deviceid(DeviceID());
          cg::SetLocalSettingsResponse response;
          if (Outcome outcome = Unary(c, stub, &Stub::SetLocalSettings, request, response);
              !outcome) {
            return outcome;
          }
          emitLocalSettings("set", ResponseCodeOf(response),
                            response.has_settings() ? &response.settings() : nullptr);
          return {};
        });
}

void Client::SetLanguage(std::string language) {
  async("setLanguage", limits_.set_language,
        [this, language = std::move(language)](const ctx::Context& c, Stub& stub) -> Outcome {
          cg::SetLanguageRequest request;
          request.set_referlanguage(language);
          cg::SetLanguageResponse response;
          if (Outcome outcome = Unary(c, stub, &Stub::SetLanguage, request, response); !outcome) {
            return outcome;
          }
          info(39, ResponseCodeOf(response));
          host_.SetLanguage(language);
          return {};
        });
}

void Client::GetDSCP() {
  unguardedTask("getDSCP", [this](const ctx::Context& c, Stub& stub) -> Outcome {
    cg::GetDSCPRequest request;
    request.set_deviceid(DeviceID());
    cg::GetDSCPResponse response;
    if (Outcome outcome = Unary(c, stub, &Stub::GetDSCP, request, response); !outcome)
      return outcome;
    const std::int32_t code = ResponseCodeOf(response);
    emit(
        withResult(newEvent("GetDSCP").Set("code", code).Set("value", response.dscpvalue()), code));
    return {};
  });
}

void Client::SetDSCP(std::int32_t value) {
  unguardedTask("setDSCP", [this, value](const ctx::Context& c, Stub& stub) -> Outcome {
    cg::SetDSCPRequest request;
    request.set_deviceid(DeviceID());
    request.set_dscpvalue(value);
    cg::SetDSCPResponse response;
    if (Outcome outcome = Unary(c, stub, &Stub::SetDSCP, request, response); !outcome)
      return outcome;
    const std::int32_t code = ResponseCodeOf(response);
    emit(withResult(newEvent("SetDSCP").Set("value", nullptr).Set("code", code), code));
    return {};
  });
}

void Client::SetStatsOnlyMode(bool enabled) {
  unguardedTask("setStatsOnlyMode", [this, enabled](const ctx::Context& c, Stub& stub) -> Outcome {
    cg::SetStatsOnlyModeRequest request;
    request.set_enabled(enabled);
    cg::SetStatsOnlyModeResponse response;
    if (Outcome outcome = Unary(c, stub, &Stub::SetStatsOnlyMode, request, response); !outcome) {
      return outcome;
    }
    info(36, ResponseCodeOf(response));
    return {};
  });
}

void Client::ToggleAllAutoHook(std::string device_id, bool on) {
  cg::ToggleAllAutoHookRequest request;
  request.set_deviceid(std::move(device_id));
  request.set_allautohook(on);
  async("toggleAllAutoHook", limits_.toggle,
        [this, request = std::move(request)](const ctx::Context& c, Stub& stub) -> Outcome {
          cg::ToggleAllAutoHookResponse response;
          if (Outcome outcome = Unary(c, stub, &Stub::ToggleAllAutoHook, request, response);
              !outcome) {
            return outcome;
          }
          info(43, ResponseCodeOf(response));
          return {};
        });
}

void Client::ToggleAutoDisconnect(std::string device_id, bool on) {
  cg::ToggleAutoDisconnectRequest request;
  request.set_deviceid(std::move(device_id));
  request.set_autodisconnect(on);
  async("toggleAutoDisconnect", limits_.toggle,
        [this, request = std::move(request)](const ctx::Context& c, Stub& stub) -> Outcome {
          cg::ToggleAutoDisconnectResponse response;
          if (Outcome outcome = Unary(c, stub, &Stub::ToggleAutoDisconnect, request, response);
              !outcome) {
            return outcome;
          }
          info(44, ResponseCodeOf(response));
          return {};
        });
}

void Client::ToggleExcludeVPNTraffic(std::string device_id, bool on) {
  cg::ToggleExcludeVPNTrafficRequest request;
  request.set_deviceid(std::move(device_id));
  request.set_excludevpntraffic(on);
  async("toggleExcludeVPNTraffic", limits_.toggle,
        [this, request = std::move(request)](const ctx::Context& c, Stub& stub) -> Outcome {
          cg::ToggleExcludeVPNTrafficResponse response;
          if (Outcome outcome = Unary(c, stub, &Stub::ToggleExcludeVPNTraffic, request, response);
              !outcome) {
            return outcome;
          }
          info(45, ResponseCodeOf(response));
          return {};
        });
}

void Client::SetProxyPort(std::string device_id, std::int32_t port) {
  cg::SetProxyPortRequest request;
  request.set_deviceid(std::move(device_id));
  request.set_proxyport(port);
  async("setProxyPort", limits_.set_proxy_port,
        [this, request = std::move(request)](const ctx::Context& c, Stub& stub) -> Outcome {
          cg::SetProxyPortResponse response;
          if (Outcome outcome = Unary(c, stub, &Stub::SetProxyPort, request, response); !outcome) {
            return outcome;
          }
          info(46, ResponseCodeOf(response));
          return {};
        });
}

// --- Logs and notices -------------------------------------------------------

void Client::Log(std::int32_t code, std::string message) {
  tasks_.Go([this, code, message = std::move(message)] {
    const std::shared_ptr<Stub> stub = rpc();
    if (!stub) return;
    cg::LogRequest request;
    request.set_logcode(code);
    request.set_logmessage(message);
    cg::LogResponse response;
    ctx::Scope deadline(connectionContext(*stub), limits_.log);
    if (Outcome outcome = Unary(deadline.context(), *stub, &Stub::Log, request, response);
        !outcome) {
      log_.Warn("log request failed", {{"err", outcome.error()}});
    }
  });
}

std::expected<void, CallError> Client::UploadLogFile(std::string url, std::string username,
                                                     std::string password, std::string token) {
  const std::shared_ptr<Stub> stub = rpc();
  if (!stub) return std::unexpected(CallError::Host(kNotInitialised));
  cg::UploadLogFileRequest request;
  request.set_url(std::move(url));
  request.set_username(std::move(username));
  request.set_password(std::move(password));
  request.set_token(std::move(token));
  cg::UploadLogFileResponse response;
  ctx::Scope deadline(connectionContext(*stub), limits_.upload_log_file);
  if (Outcome outcome = Unary(deadline.context(), *stub, &Stub::UploadLogFile, request, response);
      !outcome) {
    return outcome;
  }
  const std::int32_t code = ResponseCodeOf(response);
  emit(withResult(newEvent("UploadLogFile")
                      .Set("code", code)
                      .Set("FileNameUploaded", response.filenameuploaded()),
                  code));
  return {};
}

void Client::GetInitServerNotice() {
  if (!rpc()) return;
  std::optional<cg::NotificationServerNotice> notice;
  {
    std::lock_guard lock(mu_);
    notice = init_server_notice_;
  }
  if (notice) {
    emitServerNotice(&*notice);
  } else {
    log_.Info("ServerNotice was null in the Init response");
  }
}

}  // namespace kestru::grpcclient
