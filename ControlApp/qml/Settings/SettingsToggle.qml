import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import SarnVPN.Style

// A labelled switch that shows `on` and reports a flip; whoever owns the value decides what it
// becomes, so a change that fails leaves the switch as the value really is.
T.AbstractButton {
    id: control
    property bool on: false
    property color tint: Theme.windowTint
    signal flipped(bool on)

    Layout.fillWidth: true
    implicitWidth: label.implicitWidth + track.width + 12
    implicitHeight: Math.max(label.implicitHeight, track.height)
    onClicked: flipped(!on)

    StyledText {
        id: label
        anchors.left: parent.left
        anchors.right: track.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        text: control.text
        wrapMode: Text.Wrap
        elide: Text.ElideNone
    }
    Rectangle {
        id: track
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: 36
        height: 20
        radius: 10
        color: control.on ? control.tint : Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.35)
        opacity: control.enabled ? 1 : 0.45

        Rectangle {
            x: control.on ? parent.width - width - 2 : 2
            anchors.verticalCenter: parent.verticalCenter
            width: 16
            height: 16
            radius: 8
            color: "white"
            border.width: 1
            border.color: Qt.rgba(0, 0, 0, 0.12)
        }
    }
}
