import QtQuick
import QtQuick.Controls.Basic
import SarnVPN.Shell
import SarnVPN.Style

// The settings window; its content comes from the page registry ("settings").
ShellWindow {
    objectName: "settings"
    title: Shell.settingsWindowTitle
    width: 520
    height: 600
    minimumWidth: 520
    minimumHeight: 600
    maximumWidth: 520
    maximumHeight: 600

    Loader {
        objectName: "settingsContent"
        anchors.fill: parent
        Component.onCompleted: setSource(Pages.source("settings"), { "pageName": "settings" })
    }
}
