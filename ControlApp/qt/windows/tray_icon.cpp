#include "windows/tray_icon.hpp"

#include "style/symbols.hpp"

#include <sarnvpn/windows/menu_bar_model.hpp>

#include <QPainter>

namespace sarn::app {

TrayPicture trayPicture(const VpnState& state, const std::string& displayName, const kit::Localizer& texts,
                        Appearance desktop, int size) {
  const MenuBarLabel label = menuBarLabel(state, displayName, texts);
  TrayPicture out{QString::fromStdString(label.symbol), QString::fromStdString(label.accessibility),
                  QImage(size, size, QImage::Format_ARGB32_Premultiplied)};
  out.image.fill(Qt::transparent);
  // Like the desktop's own monochrome status icons: dark on a light panel, light on a dark one.
  const Color ink = desktop == Appearance::dark ? Palette::lavenderInk : Palette::slate;
  QPainter painter(&out.image);
  paintSymbol(painter, out.symbol, QColor::fromRgbF(float(ink.r), float(ink.g), float(ink.b)), QRectF(0, 0, size, size));
  return out;
}

}  // namespace sarn::app
