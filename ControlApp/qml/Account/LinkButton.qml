import QtQuick
import QtQuick.Templates as T
import SarnVPN.Style

// A text button without a frame: the tint colour (or the secondary colour), semibold when `strong`.
T.AbstractButton {
    id: control
    property bool strong: false
    property bool secondaryColor: false
    implicitWidth: label.implicitWidth + 8
    implicitHeight: label.implicitHeight + 6
    hoverEnabled: true
    opacity: enabled ? (down ? 0.6 : 1) : 0.45
    contentItem: StyledText {
        id: label
        text: control.text
        textStyle: "subheadline"
        font.weight: control.strong ? Font.DemiBold : Font.Normal
        font.underline: control.hovered
        color: control.secondaryColor ? Theme.secondary : Theme.windowTint
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideNone
    }
}
