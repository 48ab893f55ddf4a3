// The answers the controller gives when the scenario says nothing more, and
// what each answer changes in its state. Requests and responses arrive as
// the generated types of their method, hence the static casts.

#include "launcher/controllergrpc/controllergrpc.pb.h"
#include "tools/lqnc/controller.h"

namespace kestru::lqnc {
namespace {

namespace cg = controllergrpc;
namespace pb = google::protobuf;

template <typename T>
const T& As(const pb::Message& message) {
  return static_cast<const T&>(message);
}
template <typename T>
T& As(pb::Message& message) {
  return static_cast<T&>(message);
}

std::int32_t Code(const pb::Message& response) {
  const pb::FieldDescriptor* field = response.GetDescriptor()->FindFieldByNumber(1);
  if (!response.GetReflection()->HasField(response, field)) return cg::ERROR;
  return As<cg::ControllerResponse>(response.GetReflection()->GetMessage(response, field)).code();
}

}  // namespace

void Controller::BuiltIn(const std::string& method, const pb::Message& request,
                         pb::Message& response) {
  if (method == "Init") {
    auto& r = As<cg::InitResponse>(response);
    cg::ApplicationData* app = r.mutable_appdata();
    app->set_deviceid(state_.device_id());
    app->set_state(cg::CONTROLLER_STATE_READY);
    app->set_update(cg::UP_TO_DATE);
    app->set_tenant("kestru-dev");
    app->set_version(State::kVersion);
    app->set_loglevel(log_level_ > 0 ? log_level_ : 4);
    app->set_logfiledir("logs");
    r.set_token(state_.token());
    *r.mutable_settings() = state_.settings();
  } else if (method == "Launch") {
    As<cg::LaunchResponse>(response).set_gamesessionid(state_.NextSessionId());
  } else if (method == "GetCurrentGameSessionID") {
    auto& r = As<cg::GetCurrentGameSessionIDResponse>(response);
    if (const auto session = state_.Current()) {
      r.set_gamesessionid(session->id);
      r.set_appmetaid(session->app_meta_id);
      r.set_configid(session->config_id);
    }
  } else if (method == "WindowedStats") {
    const auto& q = As<cg::WindowedStatsRequest>(request);
    auto& r = As<cg::WindowedStatsResponse>(response);
    const cg::ControllerResponse result = r.response();
    r = Window(q.gamesessionid(), q.windowsizeminutes());
    *r.mutable_response() = result;
  } else if (method == "GameSessionCounters") {
    const auto& q = As<cg::GameSessionCountersRequest>(request);
    if (const auto session = state_.SessionOrLatest(q.gamesessionid())) {
      const Clock::time_point end = session->stop.value_or(Clock::now());
      *As<cg::GameSessionCountersResponse>(response).mutable_totals() =
          model_.Totals(0, model_.SampleCount(session->start, end));
    }
  } else if (method == "GetToken") {
    As<cg::GetTokenResponse>(response).set_token(state_.token());
  } else if (method == "CheckForUpdate") {
    auto& r = As<cg::CheckForUpdateResponse>(response);
    r.set_update(cg::UP_TO_DATE);
    r.set_newversion(State::kVersion);
  } else if (method == "GetLocalSettings") {
    *As<cg::GetLocalSettingsResponse>(response).mutable_settings() = state_.settings();
  } else if (method == "SetLocalSettings") {
    // The launcher fills only these three; the others keep their values.
    const cg::LocalSettings& given = As<cg::SetLocalSettingsRequest>(request).settings();
    cg::LocalSettings merged = state_.settings();
    merged.set_startwithwindows(given.startwithwindows());
    merged.set_uiacknowledgetimeoutsec(given.uiacknowledgetimeoutsec());
    merged.set_referlanguage(given.referlanguage());
    *As<cg::SetLocalSettingsResponse>(response).mutable_settings() = merged;
  } else if (method == "SetLanguage") {
    As<cg::SetLanguageResponse>(response).set_referlanguage(
        As<cg::SetLanguageRequest>(request).referlanguage());
  } else if (method == "ToggleAllAutoHook") {
    As<cg::ToggleAllAutoHookResponse>(response).set_allautohook(
        As<cg::ToggleAllAutoHookRequest>(request).allautohook());
  } else if (method == "ToggleAutoDisconnect") {
    As<cg::ToggleAutoDisconnectResponse>(response).set_autodisconnect(
        As<cg::ToggleAutoDisconnectRequest>(request).autodisconnect());
  } else if (method == "ToggleExcludeVPNTraffic") {
    As<cg::ToggleExcludeVPNTrafficResponse>(response).set_excludevpntraffic(
        As<cg::ToggleExcludeVPNTrafficRequest>(request).excludevpntraffic());
  } else if (method == "SetProxyPort") {
    As<cg::SetProxyPortResponse>(response).set_proxyport(
        As<cg::SetProxyPortRequest>(request).proxyport());
  } else if (method == "GetDSCP") {
    As<cg::GetDSCPResponse>(response).set_dscpvalue(state_.dscp());
  } else if (method == "UploadLogFile") {
    As<cg::UploadLogFileResponse>(response).set_filenameuploaded("lqnc-" + state_.device_id() +
                                                                 "-logs.zip");
  }
}

void Controller::Effects(const std::string& method, const pb::Message& request,
                         const pb::Message& response) {
  const std::int32_t code = Code(response);
  if (method == "Launch") {
    // A game the user must start by hand still has its session.
    const auto& r = As<cg::LaunchResponse>(response);
    if ((code == cg::SUCCESS || code == cg::LAUNCH_REQUIRE_START_GAME_MANUALLY) &&
        !r.gamesessionid().empty()) {
      const auto& q = As<cg::LaunchRequest>(request);
      state_.StartSession({.id = r.gamesessionid(),
                           .app_meta_id = q.appmetaid(),
                           .config_id = q.configid(),
                           .game_name = q.gamename(),
                           .start = Clock::now(),
                           .stop = std::nullopt});
    }
    return;
  }
  if (code != cg::SUCCESS) return;
  if (method == "Init") {
    const auto& r = As<cg::InitResponse>(response);
    if (!r.appdata().deviceid().empty()) state_.set_device_id(r.appdata().deviceid());
    state_.set_token(r.token());
    if (r.has_settings()) state_.set_settings(r.settings());
  } else if (method == "SetAuth") {
    state_.set_token(As<cg::SetAuthRequest>(request).accesstoken());
  } else if (method == "Logout") {
    state_.set_token("");
  } else if (method == "Stop") {
    state_.StopSession();
  } else if (method == "SetLocalSettings") {
    const auto& r = As<cg::SetLocalSettingsResponse>(response);
    if (r.has_settings()) state_.set_settings(r.settings());
  } else if (method == "SetDSCP") {
    state_.set_dscp(As<cg::SetDSCPRequest>(request).dscpvalue());
  } else {
    cg::LocalSettings settings = state_.settings();
    if (method == "SetLanguage") {
      settings.set_referlanguage(As<cg::SetLanguageRequest>(request).referlanguage());
    } else if (method == "ToggleAllAutoHook") {
      settings.set_allautohook(As<cg::ToggleAllAutoHookRequest>(request).allautohook());
    } else if (method == "ToggleAutoDisconnect") {
      settings.set_autodisconnect(As<cg::ToggleAutoDisconnectRequest>(request).autodisconnect());
    } else if (method == "ToggleExcludeVPNTraffic") {
      settings.set_excludevpntraffic(
          As<cg::ToggleExcludeVPNTrafficRequest>(request).excludevpntraffic());
    } else if (method == "SetProxyPort") {
      settings.set_proxyport(As<cg::SetProxyPortRequest>(request).proxyport());
    } else {
      return;
    }
    state_.set_settings(settings);
  }
}

}  // namespace kestru::lqnc
