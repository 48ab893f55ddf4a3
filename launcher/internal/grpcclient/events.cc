// The page events the client emits: "info" events with their fixed texts and
// the event forms that calls and notifications share.

#include <string_view>

#include "launcher/internal/csjson/csjson.h"
#include "launcher/internal/grpcclient/client.h"

namespace kestru::grpcclient {

namespace cg = controllergrpc;

namespace {

// The "msg" of each "info" event.
const char* InfoText(InfoEvent event) {
  switch (event) {
    case InfoEvent::kSendToken:
      return "sending token to controller";
    case InfoEvent::kLaunchGame:
      return "triggered launchGame";
    case InfoEvent::kStopGame:
      return "triggered stopGame";
    case InfoEvent::kStatsStreamStarted:
      return "Streamed windowed stats starting asynchronously";
    case InfoEvent::kStatsStreamsStopped:
      return "Streamed windowed stats sopped";
    case InfoEvent::kHistoricalStats:
      return "Historical windowed stats";
    case InfoEvent::kNotification:
      return "incoming GetNotifications";
    case InfoEvent::kInstalledGames:
      return "LoadInstalledGames";
    case InfoEvent::kSortByPing:
      return "Sort by ping";
    case InfoEvent::kTraceroute:
      return "Traceroute";
    case InfoEvent::kGameSessionCounters:
      return "Game session counters";
    case InfoEvent::kAutoStart:
      return "AutoStart";
    case InfoEvent::kAutoHook:
      return "AutoHook";
    case InfoEvent::kLogout:
    case InfoEvent::kHeartbeat:
      break;
  }
  return nullptr;
}

}  // namespace

json::Value Client::newEvent(std::string_view type) {
  return std::move(json::Value::Map().Set("type", type));
}

json::Value Client::withResult(json::Value event, std::int32_t code) {
  return std::move(event.Set("result", code).Set("resultMsg", ResultMsg(code)));
}

void Client::report(InfoEvent event, std::int32_t code) {
  switch (event) {
    case InfoEvent::kLogout:
      host_.Logout();
      return;
    case InfoEvent::kHeartbeat:
      emit(withResult(newEvent("heartbeat").Set("msg", "incoment heartbeat"), code));
      return;
    default:
      emit(withResult(newEvent("info").Set("msg", InfoText(event)), code));
  }
}

void Client::emit(json::Value event) { host_.Emit(std::move(event)); }

void Client::emitData(std::string_view type, const google::protobuf::Message* message) {
  emit(newEvent(type).Set("data", csjson::Message(message)));
}

void Client::emitListOf(std::string_view type, std::string_view key, json::Value list) {
  emit(newEvent(type).Set(std::string(key), std::move(list)));
}

void Client::emitInstalledGames(
    const google::protobuf::RepeatedPtrField<cg::InstalledAppData>& games) {
  std::vector<const cg::InstalledAppData*> list;
  list.reserve(static_cast<std::size_t>(games.size()));
  for (const cg::InstalledAppData& game : games) list.push_back(&game);
  rememberGames(list);
  emitListOf("installedgames", "games", csjson::Messages(games));
}

void Client::emitGameProgress(std::string_view type, std::int32_t percentage,
                              const cg::InstalledAppData* game, bool found) {
  emit(newEvent(type)
           .Set("percentage", percentage)
           .Set("game", csjson::Message(game))
           .Set("found", found));
}

void Client::emitServerNotice(const cg::NotificationServerNotice* notice) {
  emit(newEvent("servernotification").Set("Data", csjson::Message(notice)));
}

void Client::emitAutoGameLaunched(const cg::NotificationAutoDetectionData* detection) {
  const cg::NotificationAutoDetectionData& d =
      detection ? *detection : cg::NotificationAutoDetectionData::default_instance();
  emit(newEvent("launch")
           .Set("msg", "game has launched")
           .Set("GameSessionID", d.gamesessionid())
           .Set("DeviceID", d.deviceid())
           .Set("AppMetaID", d.appmetaid())
           .Set("ConfigID", d.configid())
           .Set("AppMetaCoverURL", d.appmetacoverurl())
           .Set("Name", d.name())
           .Set("launchtype", "Auto"));
}

void Client::emitConEstablished(const cg::NotificationMainConnectionData* data) {
  const cg::NotificationMainConnectionData& d =
      data ? *data : cg::NotificationMainConnectionData::default_instance();
  json::Value proxies = json::Value::List();
  for (const std::string& proxy : d.proxies()) proxies.Add(proxy);
  emit(newEvent("conestablished")
           .Set("msg", "Connection has been established")
           .Set("connectionid", d.connectionid())
           .Set("totalconnection", d.totalconnection())
           .Set("proxies", std::move(proxies))
           .Set("direct", d.direct())
           .Set("pathfinderResultReason", d.pathfinderresultreason()));
}

void Client::emitUnhandledNotification(const cg::StreamNotificationResponse& message) {
  emit(newEvent("notification")
           .Set("notificationType", static_cast<std::int32_t>(message.type()))
           .Set("data", csjson::Message(message)));
}

void Client::emitWindowedStats(std::string_view type, const cg::WindowedStatsResponse& response,
                               const Metrics& metrics) {
  json::Value list = json::Value::List();
  for (const cg::NSCPOutputMetric* metric : metrics) list.Add(csjson::Message(metric));
  emit(newEvent(type)
           .Set("windowSize",
                csjson::Message(response.has_windowsize() ? &response.windowsize() : nullptr))
           .Set("networkRates",
                csjson::Message(response.has_meanrates() ? &response.meanrates() : nullptr))
           .Set("totals", csjson::Message(response.has_totals() ? &response.totals() : nullptr))
           .Set("metrics", std::move(list))
           .Set("display", response.display()));
}

void Client::emitLocalSettings(std::string_view operation, std::int32_t code,
                               const cg::LocalSettings* settings) {
  host_.BeforeLocalSettings();
  emit(withResult(newEvent("localsettings")
                      .Set("operation", operation)
                      .Set("ResponseCode", code)
                      .Set("Settings", csjson::Message(settings)),
                  code));
}

}  // namespace kestru::grpcclient
