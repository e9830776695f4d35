// The tray icon's picture: the tunnel state's symbol, drawn from its SVG in the desktop's own
// colour scheme (the app's "theme" does not force it), and its tooltip, the spoken label.
#pragma once

#include <sarnvpn/style/palette.hpp>
#include <sarnvpn/shell/vpn_state.hpp>

#include <SarnVPNKit/localizer.hpp>

#include <QImage>
#include <QString>

namespace sarn::app {

struct TrayPicture {
  QString symbol;
  QString toolTip;
  QImage image;  // square, transparent around the symbol
};

TrayPicture trayPicture(const VpnState& state, const std::string& displayName, const kit::Localizer& texts,
                        Appearance desktop, int size = 64);

}  // namespace sarn::app
