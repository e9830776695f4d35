import QtQuick
import SarnVPN.Style

// A verdict or a warning flag: its text in its colour on a capsule of the same colour at 15 %.
Rectangle {
    id: pill
    property string text
    property color tint: Theme.inkMuted

    implicitWidth: label.implicitWidth + 14
    implicitHeight: label.implicitHeight + 4
    radius: height / 2
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.15)
    StyledText {
        id: label
        anchors.centerIn: parent
        text: pill.text
        textStyle: "caption2"
        font.weight: Font.DemiBold
        color: pill.tint
        elide: Text.ElideNone
    }
}
