// What zbarimg reads from a QR code as the window draws it: the item's pixels saved to a file and
// decoded, so a test checks the code a phone's camera would see.
#pragma once

#include <platform/testing/temp_dir.hpp>

#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace sarn::app::testing {

// The raw text zbarimg prints (one line per code), or "<…>" when it could not run.
inline std::string decodeQR(QQuickWindow* window, QQuickItem* item, const char* zbarimg) {
  const QPointF at = item->mapToScene({0, 0});
  const QImage shot = window->grabWindow().copy(QRect(at.toPoint(), QSize(int(item->width()), int(item->height()))));
  platform::testing::TempDir tmp{"sarn-esim-qr"};
  const std::string file = (tmp.path() / "qr.png").string();
  if (!shot.save(QString::fromStdString(file))) return "<not saved>";
  const std::unique_ptr<FILE, decltype(&::pclose)> pipe(
      ::popen((std::string(zbarimg) + " --quiet --raw '" + file + "' 2>/dev/null").c_str(), "r"), &::pclose);
  if (!pipe) return "<no zbarimg>";
  std::string out;
  std::array<char, 512> buffer{};
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0;) out.append(buffer.data(), n);
  return out;
}

}  // namespace sarn::app::testing
