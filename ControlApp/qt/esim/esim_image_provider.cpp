/*
 * Serves pictures to QML through two providers. The first works asynchronously: each request
 * becomes a Response run on a small thread pool, which looks in the decoded cache, then in the
 * byte cache, and decodes what it gets. The mutex guards just the decoded cache, so slow fetches
 * and decoding do not hold up other threads. The second draws a QR code from the text in the id.
 */
#include "esim/esim_image_provider.hpp"

#include <QBuffer>

#include <algorithm>
#include <QImageReader>
#include <QMutexLocker>
#include <QQuickTextureFactory>
#include <QRunnable>
#include <QUrl>

namespace sarn::app::esim {
namespace {

class Response final : public QQuickImageResponse, public QRunnable {
 public:
  // A thread pool deletes a runnable after run() by default, but the QML engine also disposes of
  // the response once it has finished. Turning auto-delete off leaves one owner.
  Response(ESimImageProvider* provider, QString url) : provider_(provider), url_(std::move(url)) { setAutoDelete(false); }
  void run() override {
    // The picture must be stored before finished() is emitted, since the engine asks for the
    // texture and the error after that signal.
    image_ = provider_->image(url_);
    Q_EMIT finished();
  }
  QQuickTextureFactory* textureFactory() const override { return QQuickTextureFactory::textureFactoryForImage(image_); }
  // Nothing to show is an error for the view, so it keeps its placeholder and does not count as loaded.
  QString errorString() const override { return image_.isNull() ? QStringLiteral("no picture") : QString(); }

 private:
  ESimImageProvider* provider_;
  QString url_;
  QImage image_;
};

}  // namespace

ESimImageProvider::ESimImageProvider(std::shared_ptr<ESimImageCache> cache) : cache_(std::move(cache)), decoded_(kDecodedBytes) {
  pool_.setMaxThreadCount(4);
}

// Running responses use a plain pointer to this provider, so its caches and lock must not go away
// before they are done.
ESimImageProvider::~ESimImageProvider() { pool_.waitForDone(); }

QImage ESimImageProvider::decode(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  return decode(buffer);
}

QImage ESimImageProvider::decode(QIODevice& source) {
  QImageReader reader(&source);
  reader.setAllocationLimit(kAllocationLimitMiB);
  // Asked before read() moves the device on, as the format is detected from the data at the
  // current position.
  const QByteArray format = reader.format();
  QImage image = reader.read();
  if (image.isNull() || format != "jpeg") return image;
  // A complete JPEG ends its last scan with the end-of-image marker (0xFF 0xD9 cannot occur inside
  // a scan's coded data). Without it the file was cut short.
  if (source.isSequential() || !source.seek(0)) return {};
  const QByteArray bytes = source.readAll();
  // An embedded thumbnail can carry an end marker of its own, so finding one is not enough: it
  // must follow the last start of scan. With a thumbnail ending at 5000 and the last scan starting
  // at 9000, a cut file gives 5000 > 9000 and is refused; a final marker at 80000 passes.
  const qsizetype scan = bytes.lastIndexOf(QByteArrayView("\xFF\xDA", 2));
  return scan >= 0 && bytes.lastIndexOf(QByteArrayView("\xFF\xD9", 2)) > scan ? image : QImage();
}

// The lock is not held while fetching, so two threads may load the same URL at once; the later
// insert then replaces the earlier entry.
QImage ESimImageProvider::image(const QString& url) {
  {
    QMutexLocker guard(&lock_);
    // Copied while the lock is held, because an insert by another thread may evict and delete the
    // cached object.
    if (const QImage* hit = decoded_.object(url)) return *hit;
  }
  QImage image;
  const auto bytes = cache_->bytes(url.toStdString(), [&](const std::string& b) {
    image = decode(QByteArray::fromRawData(b.data(), qsizetype(b.size())));
    image.detach();  // the raw data goes with the call
    return !image.isNull();
  });
  // Covers bytes that came back without the callback having decoded them.
  if (image.isNull() && bytes) image = decode(QByteArray(bytes->data(), qsizetype(bytes->size())));
  if (image.isNull()) return {};
  const qsizetype cost = std::max<qsizetype>(1, image.sizeInBytes());
  QMutexLocker guard(&lock_);
  // The cache owns the new QImage and evicts others to stay within 67,108,864 bytes. A 1000 by
  // 1000 picture at 4 bytes a pixel costs 4,000,000, so 16 of them fit. A larger one than the
  // whole cache is returned but not kept.
  if (cost <= kDecodedBytes) decoded_.insert(url, new QImage(image), cost);
  return image;
}

bool ESimImageProvider::holds(const QString& url) const {
  QMutexLocker guard(&lock_);
  return decoded_.contains(url);
}

qsizetype ESimImageProvider::decodedBytes() const {
  QMutexLocker guard(&lock_);
  return decoded_.totalCost();
}

QQuickImageResponse* ESimImageProvider::requestImageResponse(const QString& id, const QSize&) {
  auto* response = new Response(this, QUrl::fromPercentEncoding(id.toUtf8()));
  pool_.start(response);
  return response;
}

}  // namespace sarn::app::esim

#include "esim/qr_image.hpp"

namespace sarn::app::esim {

QImage ESimQRProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  // No requested width gives 512 pixels, and a request for 10000 is cut to 4096, which bounds the
  // size of the picture.
  const int pixels = std::clamp(requestedSize.width() > 0 ? requestedSize.width() : 512, 1, 4096);
  const QImage image = qrImageScaled(QUrl::fromPercentEncoding(id.toUtf8()).toStdString(), pixels);
  if (size) *size = image.size();
  return image;
}

}  // namespace sarn::app::esim
