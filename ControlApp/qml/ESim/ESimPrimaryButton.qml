import QtQuick
import QtQuick.Templates as T
import SarnVPN.Style

// The eSIM screens' main action: a gradient from the brand's secondary to its primary colour,
// 45 % when disabled, 85 % and slightly smaller while held.
T.Button {
    id: control
    implicitWidth: Math.max(200, label.implicitWidth + 32)
    implicitHeight: 52
    hoverEnabled: true
    opacity: !enabled ? 0.45 : down ? 0.85 : 1
    scale: enabled && down ? 0.98 : 1
    Behavior on scale { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
    Behavior on opacity { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }

    contentItem: StyledText {
        id: label
        text: control.text
        textStyle: "headline"
        color: Theme.onAccent
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideNone
    }
    background: Rectangle {
        radius: 14
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: Theme.plum }
            GradientStop { position: 1; color: Theme.brand }
        }
    }
}
