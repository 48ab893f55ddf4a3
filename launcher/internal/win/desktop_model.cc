#include "launcher/internal/win/desktop_model.h"

namespace kestru::win {

bool DesktopModel::Headed() const {
  std::lock_guard lock(mu_);
  return geometry_.Headed;
}

Rect DesktopModel::WorkArea() {
  std::lock_guard lock(mu_);
  return geometry_.WorkArea;
}

int DesktopModel::Dpi() {
  std::lock_guard lock(mu_);
  return geometry_.Dpi;
}

void DesktopModel::Bind(DesktopEvents* events) {
  std::lock_guard lock(mu_);
  events_ = events;
}

bool DesktopModel::MessageBox(const MessageBoxRequest& request) {
  std::lock_guard lock(mu_);
  bool answer = true;
  if (request.Buttons == MessageBoxButtons::kOkCancel) {
    answer = defaultConfirm_;
    if (!confirmAnswers_.empty()) {
      answer = confirmAnswers_.front();
      confirmAnswers_.pop_front();
    }
  }
  shown_.push_back({request, answer});
  return answer;
}

std::optional<std::string> DesktopModel::OpenFile(const OpenFileRequest& request) {
  std::lock_guard lock(mu_);
  openFiles_.push_back(request);
  if (openFileAnswers_.empty()) return std::nullopt;
  auto answer = std::move(openFileAnswers_.front());
  openFileAnswers_.pop_front();
  return answer;
}

int DesktopModel::ShellExecute(const std::string& target) {
  std::lock_guard lock(mu_);
  shellOpened_.push_back(target);
  return shellResult_;
}

bool DesktopModel::NotifyIcon(TrayAction action, const TrayRecord& record) {
  std::lock_guard lock(mu_);
  tray_.History.emplace_back(action, record);
  switch (action) {
    case TrayAction::kAdd:
      tray_.Added = true;
      tray_.Current = record;
      break;
    case TrayAction::kModify:
      if (!tray_.Added) return false;
      tray_.Current = record;
      break;
    case TrayAction::kDelete:
      if (!tray_.Added) return false;
      tray_.Added = false;
      break;
  }
  return true;
}

int DesktopModel::TrackPopupMenu(const std::vector<MenuItem>& items) {
  std::lock_guard lock(mu_);
  menus_.push_back(items);
  if (menuChoices_.empty()) return 0;
  const int id = menuChoices_.front();
  menuChoices_.pop_front();
  return id;
}

void DesktopModel::Raise() {
  std::lock_guard lock(mu_);
  ++raises_;
}

bool DesktopModel::HasWindowAttributes() const {
  std::lock_guard lock(mu_);
  return attributesAvailable_;
}

bool DesktopModel::SetWindowAttribute(int attribute, std::uint32_t value) {
  std::lock_guard lock(mu_);
  attributeCalls_.push_back(attribute);
  if (failingAttributes_.contains(attribute)) return false;
  attributes_[attribute] = value;
  return true;
}

void DesktopModel::EnableDpiAwareness() {
  std::lock_guard lock(mu_);
  dpiAware_ = true;
}

void DesktopModel::SetGeometry(Geometry geometry) {
  std::lock_guard lock(mu_);
  geometry_ = geometry;
}

void DesktopModel::AnswerConfirm(bool ok) {
  std::lock_guard lock(mu_);
  confirmAnswers_.push_back(ok);
}

void DesktopModel::SetDefaultConfirm(bool ok) {
  std::lock_guard lock(mu_);
  defaultConfirm_ = ok;
}

void DesktopModel::AnswerOpenFile(std::optional<std::string> path) {
  std::lock_guard lock(mu_);
  openFileAnswers_.push_back(std::move(path));
}

void DesktopModel::SetShellResult(int result) {
  std::lock_guard lock(mu_);
  shellResult_ = result;
}

void DesktopModel::ChooseMenuItem(int id) {
  std::lock_guard lock(mu_);
  menuChoices_.push_back(id);
}

void DesktopModel::SetWindowAttributesAvailable(bool available) {
  std::lock_guard lock(mu_);
  attributesAvailable_ = available;
}

void DesktopModel::FailWindowAttribute(int attribute) {
  std::lock_guard lock(mu_);
  failingAttributes_.insert(attribute);
}

// The bound window posts the event to its own thread, so calling it outside
// the lock is enough; binding happens before and after the window's life.
void DesktopModel::ClickTray(std::uint16_t event) {
  DesktopEvents* events;
  {
    std::lock_guard lock(mu_);
    events = events_;
  }
  if (events) events->TrayEvent(event);
}

void DesktopModel::RecreateTaskbar() {
  DesktopEvents* events;
  {
    std::lock_guard lock(mu_);
    events = events_;
  }
  if (events) events->TaskbarCreated();
}

std::vector<DesktopModel::Shown> DesktopModel::MessageBoxes() const {
  std::lock_guard lock(mu_);
  return shown_;
}

std::vector<OpenFileRequest> DesktopModel::OpenFileRequests() const {
  std::lock_guard lock(mu_);
  return openFiles_;
}

std::vector<std::string> DesktopModel::ShellOpened() const {
  std::lock_guard lock(mu_);
  return shellOpened_;
}

DesktopModel::TrayState DesktopModel::Tray() const {
  std::lock_guard lock(mu_);
  return tray_;
}

std::vector<std::vector<MenuItem>> DesktopModel::Menus() const {
  std::lock_guard lock(mu_);
  return menus_;
}

int DesktopModel::Raises() const {
  std::lock_guard lock(mu_);
  return raises_;
}

std::map<int, std::uint32_t> DesktopModel::WindowAttributes() const {
  std::lock_guard lock(mu_);
  return attributes_;
}

std::vector<int> DesktopModel::WindowAttributeCalls() const {
  std::lock_guard lock(mu_);
  return attributeCalls_;
}

bool DesktopModel::DpiAware() const {
  std::lock_guard lock(mu_);
  return dpiAware_;
}

}  // namespace kestru::win
