import QtQuick
import QtQuick.Templates as T
import SarnVPN.Style

// A plain button of the traffic sections (a tile, a class, a chip): it takes keyboard focus, acts
// on Space like every button and on Return, and shows a ring while focused from the keyboard.
T.AbstractButton {
    id: control
    property real ringRadius: 4

    focusPolicy: Qt.StrongFocus
    padding: 0
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()

    Rectangle {
        z: 10
        anchors.fill: parent
        visible: control.visualFocus
        color: "transparent"
        radius: control.ringRadius
        border.width: 2
        border.color: Theme.accent
    }
}
