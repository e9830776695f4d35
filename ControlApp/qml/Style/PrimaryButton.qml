import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import SarnVPN.Style

// The page's main action: full width, tall, filled with the window tint, the label in the accent's
// text colour; while `busy` a small progress indicator leads the label. Dimmed when disabled.
T.Button {
    id: control
    property bool busy: false

    implicitWidth: Math.max(200, row.implicitWidth + 32)
    implicitHeight: 50
    hoverEnabled: true

    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            BusyIndicator {
                objectName: "primaryBusy"
                visible: control.busy
                running: control.busy
                width: 18
                height: 18
                anchors.verticalCenter: parent.verticalCenter
                palette.dark: Theme.onAccent
            }
            StyledText {
                anchors.verticalCenter: parent.verticalCenter
                text: control.text
                textStyle: "headline"
                color: Theme.onAccent
                elide: Text.ElideNone
            }
        }
    }
    background: Rectangle {
        radius: 14
        color: Theme.windowTint
        opacity: control.enabled ? 1 : 0.45
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: Theme.ink
            opacity: control.down ? 0.16 : control.hovered ? 0.07 : 0
        }
    }
}
