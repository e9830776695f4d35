import QtQuick
import QtQuick.Templates as T
import SarnVPN.Style

// A push button: bordered on the card colour, or filled with the window tint when it is the
// window's default action (`prominent`).
T.Button {
    id: control
    property bool prominent: false

    implicitWidth: Math.max(implicitBackgroundWidth, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight, implicitContentHeight + topPadding + bottomPadding)
    padding: 5
    horizontalPadding: 12
    hoverEnabled: true

    contentItem: StyledText {
        text: control.text
        textStyle: "callout"
        color: !control.prominent ? Theme.ink : Theme.dark ? Theme.appBackground : "white"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideNone
    }
    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 26
        radius: 6
        color: control.prominent ? Theme.windowTint : Theme.card
        border.width: control.prominent ? 0 : 1
        border.color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.45)
        opacity: control.enabled ? 1 : 0.45

        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: Theme.ink
            opacity: control.down ? 0.14 : control.hovered ? 0.06 : 0
        }
    }
}
