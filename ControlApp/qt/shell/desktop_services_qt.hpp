// The desktop's clipboard (Qt's) and URL opener (the freedesktop opener, xdg-open, which is also
// what Qt's own Unix services run; started directly, it works under every display platform).
#pragma once

#include <sarnvpn/shell/desktop_services.hpp>
#include <sarnvpn/settings/settings_model.hpp>

#include <QString>

namespace sarn::app {

class SystemClipboard final : public Clipboard {
 public:
  void setText(const std::string& text) override;
};

class XdgUrlOpener final : public UrlOpener {
 public:
  explicit XdgUrlOpener(QString program = QStringLiteral("xdg-open")) : program_(std::move(program)) {}

 protected:
  bool openExternally(std::string_view url) override;

 private:
  QString program_;
};

// Starts the desktop's notification settings (GNOME's or KDE's, by XDG_CURRENT_DESKTOP), detached.
class ProcessDesktopSettingsOpener final : public DesktopSettingsOpener {
 public:
  bool openNotificationSettings() override;
};

}  // namespace sarn::app
