#include "launcher/internal/adapters/power.h"

#include "launcher/internal/text/text.h"

namespace kestru::adapters {

namespace {
constexpr std::uint32_t kAccessDenied = 5;
}  // namespace

json::Value SetPowerResult::ToJson() const {
  json::Value o = json::Value::Record();
  o.Set("action", action);
  if (!wifiMode.empty()) o.Set("wifiMode", wifiMode);
  if (!previousMode.empty()) o.Set("previousMode", previousMode);
  result.WriteTo(o);
  return o;
}

std::uint32_t writeWiFiMode(System& sys, const std::string& scheme, bool onBattery,
                            std::string_view mode) {
  const std::uint32_t index = wifiModeIndex(mode).value_or(0);
  if (auto status = sys.writeWiFiIndex(scheme, onBattery, index); status != 0) return status;
  return sys.setActiveScheme(scheme);
}

PlanChange setWiFiPlanMode(System& sys, std::string_view mode, bool onBattery) {
  PlanChange out;
  const auto scheme = sys.activeScheme();
  if (!scheme) {
    out.result = {nettest::kUnsupported, "the active power plan couldn't be read"};
    return out;
  }
  out.previous = wifiPlanMode(sys, *scheme, onBattery);
  if (out.previous.empty()) {
    out.result = {nettest::kUnsupported, "this power plan has no Wi-Fi power saving setting"};
    return out;
  }
  if (auto status = writeWiFiMode(sys, *scheme, onBattery, mode); status != 0) {
    // Half a write (value stored, plan not applied) must not stay behind.
    (void)writeWiFiMode(sys, *scheme, onBattery, out.previous);
    out.result = {status == kAccessDenied ? nettest::kAccessDenied : nettest::kUnsupported,
                  "power plan not changed: " + sys.statusText(status)};
    return out;
  }
  const std::string now = wifiPlanMode(sys, *scheme, onBattery);
  if (now != mode) {
    out.result = {nettest::kUnsupported,
                  "power plan still reads " + text::Quote(now) + " after the change"};
  }
  return out;
}

PowerPlan planPowerChange(const Adapter& a, bool on, std::string_view mode) {
  PowerPlan p{"none", {}, {}};
  const auto fail = [&p](int code, std::string message) {
    p.result = {code, std::move(message)};
    return p;
  };
  if (!mode.empty() && (!on || mode == "off")) {
    return fail(nettest::kInvalid, "mode is only for turning power saving on: low, medium or max");
  }
  if (!mode.empty() && !wifiModeIndex(mode)) {
    return fail(nettest::kInvalid, "mode must be low, medium or max");
  }
  if (!a.power) return fail(nettest::kUnsupported, "this adapter's power settings are unknown");
  if (a.kind == "wifi") {
    if (a.power->wifiMode.empty()) {
      return fail(nettest::kUnsupported, "this adapter's power settings are unknown");
    }
    if (on && mode.empty()) {
      return fail(nettest::kInvalid, "mode is needed to turn Wi-Fi power saving on");
    }
    p.mode = on ? std::string(mode) : "off";
    p.action = p.mode == a.power->wifiMode ? "none" : "changed";
    return p;
  }
  if (a.kind == "ethernet") {
    if (a.power->eee && *a.power->eee != on) p.action = "opened-settings";
    return p;
  }
  return fail(nettest::kUnsupported, "only Wi-Fi and Ethernet adapters have these settings");
}

std::string deviceInstanceID(System& sys, const std::string& guid) {
  const auto keys = netClassKeys(sys);
  auto it = keys.find(text::ToLower(guid));
  if (it == keys.end()) return {};
  auto id = sys.stringValue(std::string(kAdapterClassKey) + "\\" + it->second, "DeviceInstanceID");
  return id ? *id : std::string();
}

std::expected<void, std::string> openAdapterSettings(System& sys, const std::string& guid) {
  auto dir = sys.systemDirectory();
  if (!dir) return std::unexpected(dir.error());
  const std::string id = deviceInstanceID(sys, guid);
  if (!id.empty()) {
    return sys.startProgram(*dir + "\\rundll32.exe",
                            {"devmgr.dll,DeviceProperties_RunDLL", "/DeviceID", id});
  }
  return sys.startProgram(*dir + "\\mmc.exe", {*dir + "\\devmgmt.msc"});
}

namespace {

// The change itself, inside an admitted run.
SetPowerResult changePowerSaving(nettest::Service& net, System& sys, const std::string& name,
                                 bool on, const std::string& mode) {
  SetPowerResult out;
  const AdaptersResult inv = Adapters(sys, net.log());
  if (!inv.result.ok()) {
    out.result = inv.result;
    return out;
  }
  const Adapter* adapter = nullptr;
  for (const auto& a : inv.adapters) {
    if (a.name == name) {
      adapter = &a;
      break;
    }
  }
  if (adapter == nullptr) {
    out.result = {nettest::kInvalid, "no adapter with that name is up"};
    return out;
  }
  const PowerPlan plan = planPowerChange(*adapter, on, mode);
  if (!plan.result.ok()) {
    out.result = plan.result;
    return out;
  }
  out.wifiMode = plan.mode;
  if (plan.action == "changed") {
    out.wifiMode = adapter->power->wifiMode;
    const bool onBattery = inv.onBattery.value_or(false);
    const PlanChange change = setWiFiPlanMode(sys, plan.mode, onBattery);
    if (!change.result.ok()) {
      net.log().Warn(
          "net setAdapterPowerSaving failed",
          {{"adapter", name}, {"code", change.result.code}, {"err", change.result.message}});
      out.result = change.result;
      return out;
    }
    out.action = "changed";
    out.wifiMode = plan.mode;
    out.previousMode = change.previous;
    net.log().Info("net setAdapterPowerSaving: Wi-Fi power saving changed",
                   {{"adapter", name},
                    {"from", change.previous},
                    {"to", plan.mode},
                    {"onBattery", onBattery}});
  } else if (plan.action == "opened-settings") {
    if (auto opened = openAdapterSettings(sys, adapter->guid); !opened) {
      out.result = {nettest::kUnsupported,
                    "adapter settings couldn't be opened: " + opened.error()};
      return out;
    }
    out.action = "opened-settings";
  }
  return out;
}

}  // namespace

SetPowerResult SetAdapterPowerSaving(nettest::Service& net, System& sys, const std::string& name,
                                     bool on, const std::string& mode) {
  auto task = net.begin(nettest::kind::kSetAdapterPowerSaving, "", true);
  if (!task) {
    SetPowerResult refused;
    refused.result = task.error();
    return refused;
  }
  nettest::RunningTask run(std::move(*task));
  SetPowerResult out = changePowerSaving(net, sys, name, on, mode);
  run.end(out.result);
  return out;
}

}  // namespace kestru::adapters
