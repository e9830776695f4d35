import QtQuick
import SarnVPN.Style

// A verdict or a warning flag: its text in its colour on a capsule of the same colour at 15 %.
// A list that has both colours ready passes `fill` too, so no reused row works them out.
Rectangle {
    id: pill
    property string text
    property color tint: Theme.inkMuted
    property color fill: Qt.rgba(tint.r, tint.g, tint.b, 0.15)

    implicitWidth: label.implicitWidth + 14
    implicitHeight: label.implicitHeight + 4
    radius: height / 2
    color: fill
    StyledText {
        id: label
        x: 7
        y: 2
        text: pill.text
        textStyle: "caption2"
        font.weight: Font.DemiBold
        color: pill.tint
        elide: Text.ElideNone
    }
}
