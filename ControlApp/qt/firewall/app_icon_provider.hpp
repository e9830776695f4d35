// The "appicon" image provider: an app's icon by the reference the firewall gives (an icon theme
// name, or an absolute file path), percent-encoded in the image id. An icon that cannot be had
// gives a null image, and the page paints its "terminal" tile instead.
#pragma once

#include <QQuickImageProvider>

namespace sarn::app {

class AppIconProvider final : public QQuickImageProvider {
 public:
  static constexpr const char* kName = "appicon";
  // Icon files larger than this are not read.
  static constexpr qint64 kMaxFileBytes = 4 << 20;

  AppIconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace sarn::app
