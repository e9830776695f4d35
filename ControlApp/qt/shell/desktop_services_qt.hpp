// The desktop's clipboard (Qt's) and URL opener (the freedesktop opener, xdg-open, which is also
// what Qt's own Unix services run; started directly, it works under every display platform).
#pragma once

#include <sarnvpn/shell/desktop_services.hpp>
#include <sarnvpn/settings/settings_model.hpp>

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <chrono>

namespace sarn::app {

class SystemClipboard final : public Clipboard {
 public:
  void setText(const std::string& text) override;
};

// Asks the desktop portal's OpenURI when the session bus has a portal: its request's Response 0
// is opened, anything else refused. Otherwise, or when the portal fails the call, runs the opener
// without detaching, so its exit status is the answer: 0 opened, anything else refused; still
// running after `patience` counts as opened (some openers stay with the program they started).
// The answer comes on the thread that asked, which runs a Qt event loop.
class XdgUrlOpener final : public UrlOpener {
 public:
  explicit XdgUrlOpener(QString program = QStringLiteral("xdg-open"), std::chrono::milliseconds patience = std::chrono::seconds(3))
      : program_(std::move(program)), patience_(patience) {}

 protected:
  bool openExternally(std::string_view url) override { return startOpening(url, {}); }
  bool startOpening(std::string_view url, Completion done) override;

 private:
  static bool runOpener(const QString& program, std::chrono::milliseconds patience, const QString& url, Completion done);

  QString program_;
  std::chrono::milliseconds patience_;
};

// One portal request waiting for its Response; it answers once and then goes.
class PortalOpenRequest final : public QObject {
  Q_OBJECT
 public:
  explicit PortalOpenRequest(UrlOpener::Completion done, QObject* parent = nullptr) : QObject(parent), done_(std::move(done)) {}
  void finish(bool opened);

 public Q_SLOTS:
  void response(uint code, const QVariantMap& results);

 private:
  UrlOpener::Completion done_;
};

// Starts the desktop's notification settings (GNOME's or KDE's, by XDG_CURRENT_DESKTOP), detached.
class ProcessDesktopSettingsOpener final : public DesktopSettingsOpener {
 public:
  bool openNotificationSettings() override;
};

}  // namespace sarn::app
