import QtQuick
import QtQuick.Templates as T
import SarnVPN.Style

// One option of a radio group: a ring, filled when `selected`.
T.AbstractButton {
    id: control
    property bool selected: false

    implicitWidth: ring.width + 8 + label.implicitWidth
    implicitHeight: Math.max(ring.height, label.implicitHeight)

    Rectangle {
        id: ring
        anchors.verticalCenter: parent.verticalCenter
        width: 16
        height: 16
        radius: 8
        color: control.selected ? Theme.windowTint : Theme.card
        border.width: control.selected ? 0 : 1
        border.color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.6)

        Rectangle {
            anchors.centerIn: parent
            visible: control.selected
            width: 6
            height: 6
            radius: 3
            color: "white"
        }
    }
    StyledText {
        id: label
        anchors.left: ring.right
        anchors.leftMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        text: control.text
    }
}
