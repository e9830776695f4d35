#include "firewall/app_icon_provider.hpp"

#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QUrl>

namespace sarn::app {

QImage AppIconProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const QString reference = QUrl::fromPercentEncoding(id.toUtf8());
  const QSize edge = requestedSize.isValid() ? requestedSize : QSize(64, 64);
  QImage image;
  if (reference.startsWith('/')) {
    // A file named by a desktop entry: a regular file of bounded size, decoded at the size shown.
    const QFileInfo info(reference);
    if (!info.isSymLink() && info.isFile() && info.size() <= kMaxFileBytes) {
      QImageReader reader(reference);
      reader.setAllocationLimit(64);  // MiB
      reader.setScaledSize(edge);
      image = reader.read();
    }
  } else if (!reference.isEmpty()) {
    const QIcon icon = QIcon::fromTheme(reference);
    if (!icon.isNull()) image = icon.pixmap(edge).toImage();
  }
  if (size) *size = image.size();
  return image;
}

}  // namespace sarn::app
