import QtQuick
import SarnVPN.Style

// An app's icon: the painted "terminal" tile (inset 0.2 of the size, corners 0.22 of it, the
// secondary colour at 12 %).
Rectangle {
    property real size: 28
    width: size
    height: size
    radius: 0.22 * size
    color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.12)
    Symbol {
        anchors.fill: parent
        anchors.margins: 0.2 * parent.size
        name: "terminal"
        size: 0.6 * parent.size
        color: Theme.secondary
        Accessible.ignored: true
    }
}
