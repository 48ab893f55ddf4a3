#pragma once

// An observable in-memory desktop: records everything shown and answers
// dialogs, menus and shell requests from a script. Thread-safe. Test support
// only: the product never links it.

#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "launcher/internal/win/desktop.h"

namespace kestru::win {

class DesktopModel : public Desktop {
 public:
  using Geometry = ScreenGeometry;
  using Shown = ShownMessageBox;

  struct TrayState {
    bool Added = false;
    TrayRecord Current;
    std::vector<std::pair<TrayAction, TrayRecord>> History;
  };

  DesktopModel() : DesktopModel(Geometry{}) {}
  explicit DesktopModel(Geometry geometry) : geometry_(geometry) {}

  bool Headed() const override;
  Rect WorkArea() override;
  int Dpi() override;
  void Bind(DesktopEvents* events) override;
  bool MessageBox(const MessageBoxRequest& request) override;
  std::optional<std::string> OpenFile(const OpenFileRequest& request) override;
  int ShellExecute(const std::string& target) override;
  bool NotifyIcon(TrayAction action, const TrayRecord& record) override;
  int TrackPopupMenu(const std::vector<MenuItem>& items) override;
  void Raise() override;
  bool HasWindowAttributes() const override;
  bool SetWindowAttribute(int attribute, std::uint32_t value) override;
  void EnableDpiAwareness() override;

  // --- The script.
  void SetGeometry(Geometry geometry);
  // Answers of the next OK/Cancel questions, in order; then the default.
  void AnswerConfirm(bool ok);
  void SetDefaultConfirm(bool ok);
  void AnswerOpenFile(std::optional<std::string> path);
  void SetShellResult(int result);
  void ChooseMenuItem(int id);
  void SetWindowAttributesAvailable(bool available);
  void FailWindowAttribute(int attribute);

  // --- Acting as the user or the shell (delivered to the bound window).
  void ClickTray(std::uint16_t event);
  void RecreateTaskbar();

  // --- What was shown.
  std::vector<Shown> MessageBoxes() const;
  std::vector<OpenFileRequest> OpenFileRequests() const;
  std::vector<std::string> ShellOpened() const;
  TrayState Tray() const;
  std::vector<std::vector<MenuItem>> Menus() const;
  int Raises() const;
  std::map<int, std::uint32_t> WindowAttributes() const;
  std::vector<int> WindowAttributeCalls() const;
  bool DpiAware() const;

 private:
  mutable std::mutex mu_;
  Geometry geometry_;
  DesktopEvents* events_ = nullptr;
  std::vector<Shown> shown_;
  std::deque<bool> confirmAnswers_;
  bool defaultConfirm_ = false;
  std::vector<OpenFileRequest> openFiles_;
  std::deque<std::optional<std::string>> openFileAnswers_;
  std::vector<std::string> shellOpened_;
  int shellResult_ = kShellOpenOk;
  TrayState tray_;
  std::vector<std::vector<MenuItem>> menus_;
  std::deque<int> menuChoices_;
  int raises_ = 0;
  bool attributesAvailable_ = true;
  std::set<int> failingAttributes_;
  std::map<int, std::uint32_t> attributes_;
  std::vector<int> attributeCalls_;
  bool dpiAware_ = false;
};

}  // namespace kestru::win
