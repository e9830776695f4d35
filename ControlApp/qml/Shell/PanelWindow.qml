import QtQuick
import QtQuick.Controls.Basic
import SarnVPN.Shell
import SarnVPN.Style

// The tray icon's panel: a frameless tool window, 320 wide, that hides when it loses focus or on
// Escape. Its content comes from the page registry ("panel").
ShellWindow {
    id: panel
    objectName: "panel"
    title: Shell.displayName
    flags: Qt.Tool | Qt.FramelessWindowHint
    width: 320
    // As tall as its content, which grows and shrinks with the rows it shows.
    height: content.item ? Math.ceil(content.item.implicitHeight) + 2 : 420

    onActiveChanged: if (!active) hide()

    Shortcut {
        sequence: "Escape"
        onActivated: panel.hide()
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.appBackground
        border.width: 1
        border.color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.35)

        Loader {
            id: content
            objectName: "panelContent"
            anchors.fill: parent
            anchors.margins: 1
            Component.onCompleted: setSource(Pages.source("panel"), { "pageName": "panel" })
        }
    }
}
