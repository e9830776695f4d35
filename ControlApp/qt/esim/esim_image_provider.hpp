// "image://esim/<percent-encoded URL>": the shop's remote pictures, fetched and kept by the core's
// byte cache and decoded off the GUI thread with a bound on what one picture may allocate. Decoded
// pictures are kept in a cache of at most 64 MiB, so browsing through large pictures never grows
// without bound.
#pragma once

#include <sarnvpn/esim/esim_image_cache.hpp>

#include <QCache>
#include <QIODevice>
#include <QImage>
#include <QMutex>
#include <QQuickAsyncImageProvider>
#include <QThreadPool>

#include <memory>

namespace sarn::app::esim {

class ESimImageProvider final : public QQuickAsyncImageProvider {
 public:
  static constexpr qsizetype kDecodedBytes = qsizetype(64) << 20;
  static constexpr int kAllocationLimitMiB = 64;  // one picture's pixels at most

  explicit ESimImageProvider(std::shared_ptr<ESimImageCache> cache);
  ~ESimImageProvider() override;

  QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requestedSize) override;

  // Decodes bytes as a picture within the allocation limit; null when they are none. A picture
  // over the limit is refused after its header, before its pixels are read; a JPEG cut short
  // (which would decode grey below the cut) counts as none.
  static QImage decode(const QByteArray& bytes);
  static QImage decode(QIODevice& source);
  // The picture of `url` (blocking): decoded cache, else the byte cache; null when there is none.
  QImage image(const QString& url);
  // Whether the decoded cache holds `url` now (a view then shows it without a fade).
  bool holds(const QString& url) const;
  qsizetype decodedBytes() const;

 private:
  std::shared_ptr<ESimImageCache> cache_;
  mutable QMutex lock_;
  QCache<QString, QImage> decoded_;
  QThreadPool pool_;
};

}  // namespace sarn::app::esim

namespace sarn::app::esim {

// "image://esimqr/<percent-encoded payload>": the payload's QR code at the requested size, sharp.
class ESimQRProvider final : public QQuickImageProvider {
 public:
  ESimQRProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace sarn::app::esim
