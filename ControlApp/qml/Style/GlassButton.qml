import QtQuick
import SarnVPN.Style
import QtQuick.Templates as T

// The action buttons of the Guardian pages. This desktop has no glass material: prominent or
// not, the button is drawn plain and untinted (its label in the text colour, no fill).
T.Button {
    id: control
    property bool prominent: false
    readonly property bool glass: Theme.glassAvailable
    readonly property color tint: glass ? (prominent ? Theme.brand : Theme.ink) : Theme.ink

    implicitWidth: Math.max(implicitBackgroundWidth, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight, implicitContentHeight + topPadding + bottomPadding)
    padding: 6
    horizontalPadding: 10
    hoverEnabled: true

    contentItem: StyledText {
        text: control.text
        textStyle: "body"
        color: control.tint
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        opacity: !control.enabled ? 0.4 : control.down ? 0.55 : control.hovered ? 0.8 : 1
    }
    background: Item {
        implicitWidth: 44
        implicitHeight: 28
    }
}
