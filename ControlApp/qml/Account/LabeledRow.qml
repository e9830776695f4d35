import QtQuick
import QtQuick.Layouts
import SarnVPN.Style

// A form row: the label at the leading edge, the value at the trailing edge.
RowLayout {
    id: row
    property string label
    default property alias value: holder.data
    Layout.fillWidth: true
    Layout.minimumHeight: 24
    StyledText {
        Layout.fillWidth: true
        text: row.label
    }
    Item {
        id: holder
        implicitWidth: childrenRect.width
        implicitHeight: childrenRect.height
    }
}
