// Makes the app's QML modules (SarnVPN.Style, .Shell, .Home, .Settings, .Web, .Windows) known to QML engines of this
// process; call once before the first engine loads a window.
#pragma once

namespace sarn::app {
void registerQmlModules();
}
