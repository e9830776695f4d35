/*
 * Reads a resource file whole under a size cap, and supplies that reader to the shared world-dots
 * data.
 */
#include "traffic/land_resources.hpp"

#include <QFile>

namespace sarn::app {

std::optional<std::string> readBounded(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  // Asking for one byte past the limit tells a file of exactly the limit, which is accepted, from
  // a longer one.
  const QByteArray bytes = f.read(static_cast<qint64>(kLandResourceMaxBytes) + 1);
  if (bytes.size() > static_cast<qsizetype>(kLandResourceMaxBytes) || f.error() != QFileDevice::NoError) return std::nullopt;
  return bytes.toStdString();
}

const std::optional<WorldDotsData>& sharedWorldDots() {
  return WorldDotsData::shared([] { return readBounded(QString::fromUtf8(kWorldDotsResource)); });
}

}  // namespace sarn::app
