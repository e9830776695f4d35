import QtQuick
import SarnVPN.Style

// A region's globe symbol in its tint on the same tint at 16 %; `tint` unset means the brand colour.
Rectangle {
    id: tile
    property string symbol: "globe.europe.africa.fill"
    property color tint: "transparent"
    property real size: 36
    readonly property color shown: tint.a > 0 ? tint : Theme.brand
    width: size
    height: size
    radius: 0.28 * size
    color: Qt.rgba(shown.r, shown.g, shown.b, 0.16)
    Accessible.ignored: true
    Symbol {
        anchors.centerIn: parent
        name: tile.symbol
        size: tile.size / 2
        color: tile.shown
    }
}
