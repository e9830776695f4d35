import QtQuick
import QtQuick.Layouts
import SarnVPN.Style

// One of the stacked sections: a row with 12 points between items, inset 14 points, on its tint,
// with a divider along its bottom edge.
Rectangle {
    id: section
    property color tint: Theme.card
    default property alias content: row.data
    Layout.fillWidth: true
    implicitHeight: row.implicitHeight + 28
    color: tint

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 14
        spacing: 12
    }
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: Theme.secondary
        opacity: 0.3
    }
}
