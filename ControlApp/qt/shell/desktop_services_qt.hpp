// The desktop's clipboard (Qt's) and URL opener (the freedesktop opener, xdg-open, which is also
// what Qt's own Unix services run; started directly, it works under every display platform).
#pragma once

#include <sarnvpn/shell/desktop_services.hpp>
#include <sarnvpn/settings/settings_model.hpp>

#include <QString>

#include <chrono>

namespace sarn::app {

class SystemClipboard final : public Clipboard {
 public:
  void setText(const std::string& text) override;
};

// Runs the opener without detaching, so its exit status is the answer: 0 opened, anything else
// refused; still running after `patience` counts as opened (some openers stay with the program
// they started). The answer comes on the thread that asked, which runs a Qt event loop.
class XdgUrlOpener final : public UrlOpener {
 public:
  explicit XdgUrlOpener(QString program = QStringLiteral("xdg-open"), std::chrono::milliseconds patience = std::chrono::seconds(3))
      : program_(std::move(program)), patience_(patience) {}

 protected:
  bool openExternally(std::string_view url) override { return startOpening(url, {}); }
  bool startOpening(std::string_view url, Completion done) override;

 private:
  QString program_;
  std::chrono::milliseconds patience_;
};

// Starts the desktop's notification settings (GNOME's or KDE's, by XDG_CURRENT_DESKTOP), detached.
class ProcessDesktopSettingsOpener final : public DesktopSettingsOpener {
 public:
  bool openNotificationSettings() override;
};

}  // namespace sarn::app
