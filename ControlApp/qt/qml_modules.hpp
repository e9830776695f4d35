// Makes the app's QML modules (SarnVPN.Style, SarnVPN.Shell, SarnVPN.Home) known to QML engines of this
// process; call once before the first engine loads a window.
#pragma once

namespace sarn::app {
void registerQmlModules();
}
