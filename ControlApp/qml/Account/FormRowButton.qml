import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import SarnVPN.Style

// A pressable row of a form; its content fills it.
T.AbstractButton {
    id: row
    default property alias content: holder.data
    Layout.fillWidth: true
    implicitHeight: 30
    hoverEnabled: true
    background: Rectangle {
        anchors.fill: parent
        anchors.margins: -4
        radius: 6
        color: Theme.ink
        opacity: row.down ? 0.08 : row.hovered ? 0.04 : 0
    }
    Item {
        id: holder
        anchors.fill: parent
    }
}
