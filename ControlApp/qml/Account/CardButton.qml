import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import SarnVPN.Style

// A destructive action filling its row: the words (or, while `busy`, a small progress indicator)
// centred in red.
T.AbstractButton {
    id: control
    property bool busy: false
    Layout.fillWidth: true
    implicitHeight: 30
    hoverEnabled: true
    contentItem: Item {
        StyledText {
            anchors.centerIn: parent
            visible: !control.busy
            text: control.text
            color: Theme.error
            opacity: control.enabled ? (control.down ? 0.6 : 1) : 0.45
        }
        BusyIndicator {
            objectName: "busy"
            anchors.centerIn: parent
            visible: control.busy
            running: control.busy
            width: 20
            height: 20
        }
    }
    background: Rectangle {
        radius: 6
        color: Theme.ink
        opacity: control.hovered ? 0.04 : 0
    }
}
