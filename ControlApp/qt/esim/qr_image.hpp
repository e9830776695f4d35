// The QR code of a payload as an image: the core's modules, each `side` pixels square, with hard
// edges. A null image when no code can be made (the view shows its "qrcode" symbol instead).
#pragma once

#include <QImage>

#include <string_view>

namespace sarn::app::esim {

QImage qrImage(std::string_view payload, int side);
// The same code stretched to `pixels` square without smoothing.
QImage qrImageScaled(std::string_view payload, int pixels);

}  // namespace sarn::app::esim
