import QtQuick
import SarnVPN.Style

// A flag (usually an emoji) on a soft rounded square; the text is shown as it is, never translated.
Rectangle {
    id: tile
    property string flag
    property real size: 36
    width: size
    height: size
    radius: 0.28 * size
    color: Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.06)
    Accessible.ignored: true
    StyledText {
        anchors.centerIn: parent
        text: tile.flag
        font.pixelSize: Math.max(1, 0.62 * tile.size)
        elide: Text.ElideNone
    }
}
