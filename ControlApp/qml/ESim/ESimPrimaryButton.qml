import QtQuick
import QtQuick.Templates as T
import SarnVPN.Style

// The eSIM screens' main action: a gradient from the brand's secondary to its primary colour,
// 45 % when disabled, 85 % and slightly smaller while held. While `busy` a small progress
// indicator leads the label; `symbol` names one that leads it otherwise.
T.Button {
    id: control
    property bool busy: false
    property string symbol
    implicitWidth: Math.max(200, row.implicitWidth + 32)
    implicitHeight: 52
    hoverEnabled: true
    opacity: !enabled ? 0.45 : down ? 0.85 : 1
    scale: enabled && down ? 0.98 : 1
    Behavior on scale { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
    Behavior on opacity { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }

    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            ESimSpinner {
                objectName: "primaryBusy"
                visible: control.busy
                running: control.busy
                width: 18
                height: 18
                anchors.verticalCenter: parent.verticalCenter
                color: Theme.onAccent
            }
            Symbol {
                visible: !control.busy && control.symbol !== ""
                name: control.symbol
                size: 17
                color: Theme.onAccent
                anchors.verticalCenter: parent.verticalCenter
            }
            StyledText {
                id: label
                anchors.verticalCenter: parent.verticalCenter
                text: control.text
                textStyle: "headline"
                color: Theme.onAccent
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideNone
            }
        }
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
