import QtQuick
import SarnVPN.Style

// A short status in capitals, in `color` on the same colour at 15 %.
Rectangle {
    id: pill
    property string text
    property color tint: Theme.brand
    implicitWidth: label.implicitWidth + 16
    implicitHeight: label.implicitHeight + 6
    radius: height / 2
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.15)
    StyledText {
        id: label
        anchors.centerIn: parent
        text: pill.text.toUpperCase()
        textStyle: "caption2"
        font.weight: Font.DemiBold
        color: pill.tint
        elide: Text.ElideNone
    }
}
