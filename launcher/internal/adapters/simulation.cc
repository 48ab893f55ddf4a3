#include "launcher/internal/adapters/simulation.h"

#include <fstream>
#include <set>
#include <sstream>

#include "launcher/internal/json/read.h"
#include "launcher/internal/text/text.h"

namespace kestru::adapters {

namespace {

constexpr std::size_t kMaxFixtureBytes = 16 << 20;

std::string schemeKey(std::string_view guid) {
  std::string g = text::ToLower(text::TrimSpace(guid));
  if (g.starts_with('{')) g.erase(0, 1);
  if (g.ends_with('}')) g.pop_back();
  return g;
}

std::optional<std::uint32_t> u32(const nlohmann::json& j) {
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v <= 0xffffffffu) return static_cast<std::uint32_t>(v);
  } else if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    if (v >= 0 && v <= 0xffffffffll) return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> u32Member(const nlohmann::json& o, std::string_view name) {
  const auto* m = json::Member(o, name);
  return m ? u32(*m) : std::nullopt;
}

std::string trimSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return std::string(path);
}

}  // namespace

Simulation::Simulation(Simulation&& o) noexcept {
  std::lock_guard lock(o.mu_);
  loadError_ = std::move(o.loadError_);
  guids_ = std::move(o.guids_);
  filterRows_ = std::move(o.filterRows_);
  registry_ = std::move(o.registry_);
  keyNames_ = std::move(o.keyNames_);
  wfpPresent_ = o.wfpPresent_;
  wfpOpenStatus_ = o.wfpOpenStatus_;
  wfpEnumHandleStatus_ = o.wfpEnumHandleStatus_;
  wfpEnumStatus_ = o.wfpEnumStatus_;
  wfpEnumFailPage_ = o.wfpEnumFailPage_;
  providers_ = std::move(o.providers_);
  callouts_ = std::move(o.callouts_);
  onBattery_ = o.onBattery_;
  batterySaver_ = o.batterySaver_;
  activeScheme_ = std::move(o.activeScheme_);
  plans_ = std::move(o.plans_);
  writeStatus_ = o.writeStatus_;
  applyStatus_ = o.applyStatus_;
  ignoreWrites_ = o.ignoreWrites_;
  systemDirectory_ = std::move(o.systemDirectory_);
  startError_ = std::move(o.startError_);
  started_ = std::move(o.started_);
}

Simulation Simulation::FromFile(const std::string& path) {
  if (path.empty()) return Simulation();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Simulation s;
    s.loadError_ = "simulation fixture " + path + " couldn't be opened";
    return s;
  }
  std::string body(kMaxFixtureBytes + 1, '\0');
  in.read(body.data(), static_cast<std::streamsize>(body.size()));
  body.resize(static_cast<std::size_t>(in.gcount()));
  if (body.size() > kMaxFixtureBytes) {
    Simulation s;
    s.loadError_ = "simulation fixture " + path + " is too large";
    return s;
  }
  Simulation s = FromText(body);
  if (!s.loadError_.empty()) s.loadError_ = path + ": " + s.loadError_;
  return s;
}

Simulation Simulation::FromText(std::string_view text) {
  Simulation s;
  const auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) {
    s.loadError_ = "simulation fixture is not a JSON object";
    return s;
  }
  const nlohmann::json& root = *parsed;

  if (const auto* m = json::Member(root, "interfaces"); m && m->is_object()) {
    for (const auto& [name, guid] : m->items()) {
      if (guid.is_string()) s.guids_[name] = guid.get<std::string>();
    }
  }
  if (const auto* m = json::Member(root, "filterInterfaces"); m && m->is_array()) {
    for (const auto& row : *m) {
      if (row.is_string()) s.filterRows_.push_back(row.get<std::string>());
    }
  }
  if (const auto* m = json::Member(root, "registry"); m && m->is_object()) {
    for (const auto& [rawPath, values] : m->items()) {
      const std::string path = trimSlashes(rawPath);
      if (path.empty()) continue;
      // Every parent of a key exists too.
      for (std::size_t at = 0; at != std::string::npos;) {
        at = path.find('\\', at + 1);
        const std::string part = path.substr(0, at);
        s.keyNames_.emplace(text::ToLower(part), part);
        s.registry_[text::ToLower(part)];
      }
      auto& key = s.registry_[text::ToLower(path)];
      if (!values.is_object()) continue;
      for (const auto& [name, v] : values.items()) {
        RegValue rv;
        if (v.is_string()) {
          rv.text = v.get<std::string>();
        } else if (auto n = u32(v)) {
          rv.number = *n;
        } else if (v.is_object()) {
          rv.error = u32Member(v, "error").value_or(RegError::kAccessDenied);
        } else {
          continue;
        }
        key[text::ToLower(name)] = std::move(rv);
      }
    }
  }
  if (const auto* m = json::Member(root, "wfp"); m && m->is_object()) {
    s.wfpPresent_ = true;
    s.wfpOpenStatus_ = u32Member(*m, "openStatus").value_or(0);
    s.wfpEnumHandleStatus_ = u32Member(*m, "enumHandleStatus").value_or(0);
    s.wfpEnumStatus_ = u32Member(*m, "enumStatus").value_or(0);
    if (auto p = u32Member(*m, "enumFailPage")) s.wfpEnumFailPage_ = *p;
    if (const auto* p = json::Member(*m, "providers"); p && p->is_object()) {
      for (const auto& [key, name] : p->items()) {
        if (name.is_string()) s.providers_[key] = name.get<std::string>();
      }
    }
    if (const auto* c = json::Member(*m, "callouts"); c && c->is_array()) {
      for (const auto& item : *c) {
        if (!item.is_object()) continue;
        WfpCallout callout;
        callout.displayName = json::StringMember(item, "name").value_or("");
        callout.providerKey = json::StringMember(item, "provider");
        s.callouts_.push_back(std::move(callout));
      }
    }
  }
  if (const auto* m = json::Member(root, "power"); m && m->is_object()) {
    s.onBattery_ = json::BoolMember(*m, "onBattery");
    s.batterySaver_ = json::BoolMember(*m, "batterySaver");
    s.activeScheme_ = json::StringMember(*m, "activeScheme");
    s.writeStatus_ = u32Member(*m, "writeStatus").value_or(0);
    s.applyStatus_ = u32Member(*m, "applyStatus").value_or(0);
    s.ignoreWrites_ = json::BoolMember(*m, "ignoreWrites").value_or(false);
    if (const auto* p = json::Member(*m, "plans"); p && p->is_object()) {
      for (const auto& [guid, plan] : p->items()) {
        Plan entry;
        entry.ac = u32Member(plan, "ac");
        entry.dc = u32Member(plan, "dc");
        s.plans_[schemeKey(guid)] = entry;
      }
    }
  }
  if (const auto* m = json::Member(root, "programs"); m && m->is_object()) {
    if (auto dir = json::StringMember(*m, "systemDirectory")) s.systemDirectory_ = *dir;
    s.startError_ = json::StringMember(*m, "startError").value_or("");
  }
  return s;
}

std::optional<std::string> Simulation::guidOf(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = guids_.find(name);
  if (it == guids_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Simulation::filterInterfaces() const {
  std::lock_guard lock(mu_);
  return filterRows_;
}

std::expected<std::vector<std::string>, RegError> Simulation::subkeys(std::string_view path) const {
  std::lock_guard lock(mu_);
  const std::string key = text::ToLower(trimSlashes(path));
  if (!registry_.contains(key)) return std::unexpected(RegError{});
  std::vector<std::string> out;
  const std::string prefix = key + "\\";
  for (auto it = registry_.lower_bound(prefix); it != registry_.end(); ++it) {
    if (!it->first.starts_with(prefix)) break;
    const std::string rest = it->first.substr(prefix.size());
    if (rest.find('\\') != std::string::npos) continue;
    const auto named = keyNames_.find(it->first);
    out.push_back(named->second.substr(named->second.size() - rest.size()));
  }
  return out;
}

bool Simulation::keyExists(std::string_view path) const {
  std::lock_guard lock(mu_);
  return registry_.contains(text::ToLower(trimSlashes(path)));
}

std::expected<Simulation::RegValue, RegError> Simulation::readValue(std::string_view path,
                                                                    std::string_view name) const {
  std::lock_guard lock(mu_);
  auto key = registry_.find(text::ToLower(trimSlashes(path)));
  if (key == registry_.end()) return std::unexpected(RegError{});
  auto v = key->second.find(text::ToLower(name));
  if (v == key->second.end()) return std::unexpected(RegError{});
  if (v->second.error != 0) return std::unexpected(RegError{v->second.error});
  return v->second;
}

// A value of another type reads as a type mismatch, not as absent.
constexpr std::uint32_t kTypeMismatch = 13;

std::expected<std::string, RegError> Simulation::stringValue(std::string_view path,
                                                             std::string_view name) const {
  auto value = readValue(path, name);
  if (!value) return std::unexpected(value.error());
  if (!value->text) return std::unexpected(RegError{kTypeMismatch});
  return *std::move(value->text);
}

std::expected<std::uint32_t, RegError> Simulation::dwordValue(std::string_view path,
                                                              std::string_view name) const {
  auto value = readValue(path, name);
  if (!value) return std::unexpected(value.error());
  if (!value->number) return std::unexpected(RegError{kTypeMismatch});
  return *value->number;
}

std::expected<void, WfpError> Simulation::wfpOpen() {
  std::lock_guard lock(mu_);
  if (!wfpPresent_) {
    return std::unexpected(WfpError{0, "the filtering platform is not available on this system"});
  }
  if (wfpOpenStatus_ != 0) return std::unexpected(WfpError{wfpOpenStatus_, {}});
  ++wfpOpen_;
  return {};
}

void Simulation::wfpClose() {
  std::lock_guard lock(mu_);
  --wfpOpen_;
}

std::expected<WfpEnumHandle, WfpError> Simulation::wfpCreateEnum() {
  std::lock_guard lock(mu_);
  if (wfpEnumHandleStatus_ != 0) return std::unexpected(WfpError{wfpEnumHandleStatus_, {}});
  ++wfpOpen_;
  const WfpEnumHandle handle = nextHandle_++;
  enumerations_[handle] = {};
  return handle;
}

void Simulation::wfpDestroyEnum(WfpEnumHandle handle) {
  std::lock_guard lock(mu_);
  if (enumerations_.erase(handle) != 0) --wfpOpen_;
}

std::expected<std::vector<WfpCallout>, WfpError> Simulation::wfpEnum(WfpEnumHandle handle,
                                                                     std::size_t max) {
  std::lock_guard lock(mu_);
  auto it = enumerations_.find(handle);
  if (it == enumerations_.end()) return std::unexpected(WfpError{6, {}});  // invalid handle
  auto& e = it->second;
  const std::size_t page = e.page++;
  if (wfpEnumStatus_ != 0 && page >= wfpEnumFailPage_.value_or(0)) {
    return std::unexpected(WfpError{wfpEnumStatus_, {}});
  }
  const std::size_t end = std::min(callouts_.size(), e.cursor + max);
  std::vector<WfpCallout> out(callouts_.begin() + static_cast<std::ptrdiff_t>(e.cursor),
                              callouts_.begin() + static_cast<std::ptrdiff_t>(end));
  e.cursor = end;
  return out;
}

std::expected<std::string, WfpError> Simulation::wfpProviderName(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = providers_.find(key);
  if (it == providers_.end()) return std::unexpected(WfpError{0x80320005, {}});
  return it->second;
}

int Simulation::openHandles() const {
  std::lock_guard lock(mu_);
  return wfpOpen_;
}

std::optional<bool> Simulation::onBattery() const {
  std::lock_guard lock(mu_);
  return onBattery_;
}

std::optional<bool> Simulation::batterySaver() const {
  std::lock_guard lock(mu_);
  return batterySaver_;
}

std::optional<std::string> Simulation::activeScheme() const {
  std::lock_guard lock(mu_);
  return activeScheme_;
}

std::expected<std::uint32_t, std::uint32_t> Simulation::readWiFiIndex(const std::string& scheme,
                                                                      bool dc) const {
  std::lock_guard lock(mu_);
  auto it = plans_.find(schemeKey(scheme));
  if (it == plans_.end()) return std::unexpected(2u);
  const auto& v = dc ? it->second.dc : it->second.ac;
  if (!v) return std::unexpected(2u);
  return *v;
}

std::uint32_t Simulation::writeWiFiIndex(const std::string& scheme, bool dc, std::uint32_t index) {
  std::lock_guard lock(mu_);
  if (writeStatus_ != 0) return writeStatus_;
  auto it = plans_.find(schemeKey(scheme));
  if (it == plans_.end()) return 2;
  if (!ignoreWrites_) (dc ? it->second.dc : it->second.ac) = index;
  return 0;
}

std::uint32_t Simulation::setActiveScheme(const std::string& scheme) {
  std::lock_guard lock(mu_);
  if (applyStatus_ != 0) return applyStatus_;
  if (!plans_.contains(schemeKey(scheme))) return 2;
  activeScheme_ = scheme;
  return 0;
}

std::expected<std::string, std::string> Simulation::systemDirectory() const {
  std::lock_guard lock(mu_);
  if (systemDirectory_.empty()) return std::unexpected(std::string("system directory unknown"));
  return systemDirectory_;
}

std::expected<void, std::string> Simulation::startProgram(const std::string& path,
                                                          const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  if (!startError_.empty()) return std::unexpected(startError_);
  started_.push_back({path, args});
  return {};
}

std::vector<StartedProgram> Simulation::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

}  // namespace kestru::adapters
