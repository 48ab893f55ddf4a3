#include "launcher/internal/win/tray.h"

#include "launcher/internal/win/system_text.h"
#include "launcher/internal/win/window.h"

namespace kestru::win {

Tray::Tray(Window& window, Icon icon, std::string tooltip)
    : window_(window), icon_(std::move(icon)), tooltip_(std::move(tooltip)) {}

TrayRecord Tray::Record() const {
  TrayRecord r;
  r.ID = 1;
  r.CallbackMessage = kMsgTray;
  r.IconHandle = icon_;
  r.Tip = CutToBuffer(SystemText(tooltip_), kTooltipUnits);
  return r;
}

void Tray::Add() {
  window_.desktop().NotifyIcon(TrayAction::kAdd, Record());
  added_ = true;
}

void Tray::Remove() {
  if (!added_) return;
  window_.desktop().NotifyIcon(TrayAction::kDelete, Record());
  added_ = false;
}

void Tray::Set(Icon icon, std::string tooltip) {
  if (icon) icon_ = std::move(icon);
  tooltip_ = std::move(tooltip);
  window_.desktop().NotifyIcon(TrayAction::kModify, Record());
}

void Tray::Balloon(std::string_view title, std::string_view text, int flags, unsigned timeoutMs) {
  TrayRecord r = Record();
  r.HasInfo = true;
  r.InfoTitle = CutToBuffer(SystemText(title), kBalloonTitleUnits);
  r.InfoText = CutToBuffer(SystemText(text), kBalloonTextUnits);
  r.InfoFlags = flags;
  r.TimeoutMs = timeoutMs;
  window_.desktop().NotifyIcon(TrayAction::kModify, r);
}

void Tray::ShowMenu(const std::vector<MenuItem>& items) {
  std::vector<MenuItem> menu;
  menu.reserve(items.size());
  for (const auto& item : items) {
    menu.push_back({item.ID, item.ID == 0 ? std::string() : SystemText(item.Label)});
  }
  const int chosen = window_.desktop().TrackPopupMenu(menu);
  if (chosen != 0) {
    window_.PostMessage(MakeMessage(kMsgCommand, static_cast<std::uint64_t>(chosen)));
  }
  // Lets the menu close correctly when the user clicks elsewhere.
  window_.PostMessage(MakeMessage(kMsgNull));
}

}  // namespace kestru::win
