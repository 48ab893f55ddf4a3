#include "tools/lqnc/state.h"

#include <google/protobuf/util/time_util.h>

#include <cstdio>

namespace kestru::lqnc {

State::State() {
  settings_.set_uiacknowledgetimeoutsec(30);
  settings_.set_referlanguage("en");
  settings_.set_proxyport(18080);
}

Variables State::Vars() const {
  using google::protobuf::util::TimeUtil;
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  std::lock_guard lock(mu_);
  Variables v = {{"DeviceID", device_id_},
                 {"Token", token_},
                 {"Version", kVersion},
                 {"Now", TimeUtil::ToString(TimeUtil::NanosecondsToTimestamp(now))},
                 {"GameSessionID", current_ ? current_->id : ""},
                 {"AppMetaID", current_ ? current_->app_meta_id : ""},
                 {"ConfigID", current_ ? current_->config_id : ""},
                 {"GameName", current_ ? current_->game_name : ""},
                 {"StoppedGameSessionID", ended_.empty() ? "" : ended_.back().id}};
  return v;
}

std::string State::device_id() const {
  std::lock_guard lock(mu_);
  return device_id_;
}
void State::set_device_id(std::string id) {
  std::lock_guard lock(mu_);
  device_id_ = std::move(id);
}
std::string State::token() const {
  std::lock_guard lock(mu_);
  return token_;
}
void State::set_token(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}
controllergrpc::LocalSettings State::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}
void State::set_settings(const controllergrpc::LocalSettings& settings) {
  std::lock_guard lock(mu_);
  settings_ = settings;
}
std::int32_t State::dscp() const {
  std::lock_guard lock(mu_);
  return dscp_;
}
void State::set_dscp(std::int32_t value) {
  std::lock_guard lock(mu_);
  dscp_ = value;
}

std::string State::NextSessionId() {
  std::lock_guard lock(mu_);
  char id[32];
  std::snprintf(id, sizeof id, "gs-%04d", ++launches_);
  return id;
}

void State::StartSession(GameSession session) {
  std::lock_guard lock(mu_);
  if (current_ && current_->id == session.id) return;  // already running
  if (current_) {
    current_->stop = Clock::now();
    ended_.push_back(std::move(*current_));
  }
  current_ = std::move(session);
}

void State::StopSession() {
  std::lock_guard lock(mu_);
  if (!current_) return;
  current_->stop = Clock::now();
  ended_.push_back(std::move(*current_));
  current_.reset();
  constexpr std::size_t kKept = 16;
  if (ended_.size() > kKept) ended_.erase(ended_.begin());
}

std::optional<GameSession> State::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::optional<GameSession> State::SessionOrLatest(const std::string& id) const {
  std::lock_guard lock(mu_);
  if (current_ && (id.empty() || current_->id == id)) return current_;
  for (auto it = ended_.rbegin(); it != ended_.rend(); ++it) {
    if (it->id == id) return *it;
  }
  if (current_) return current_;
  if (!ended_.empty()) return ended_.back();
  return std::nullopt;
}

}  // namespace kestru::lqnc
