#include "shell/qml_modules.hpp"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(SarnVPN_StylePlugin)
Q_IMPORT_QML_PLUGIN(SarnVPN_ShellPlugin)
Q_IMPORT_QML_PLUGIN(SarnVPN_HomePlugin)
Q_IMPORT_QML_PLUGIN(SarnVPN_SettingsPlugin)
Q_IMPORT_QML_PLUGIN(SarnVPN_WebPlugin)
Q_IMPORT_QML_PLUGIN(SarnVPN_FirewallPlugin)
Q_IMPORT_QML_PLUGIN(SarnVPN_AccountPlugin)
Q_IMPORT_QML_PLUGIN(SarnVPN_GuardianPlugin)
Q_IMPORT_QML_PLUGIN(SarnVPN_GuardianHomePlugin)
Q_IMPORT_QML_PLUGIN(SarnVPN_TrafficPlugin)
Q_IMPORT_QML_PLUGIN(SarnVPN_AskPlugin)
Q_IMPORT_QML_PLUGIN(SarnVPN_ESimPlugin)
Q_IMPORT_QML_PLUGIN(SarnVPN_WindowsPlugin)

namespace sarn::app {
// The imports above are static objects of this file; calling into it keeps it linked.
void registerQmlModules() {}
}  // namespace sarn::app
