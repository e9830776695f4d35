import QtQuick
import QtQuick.Layouts
import SarnVPN.Style

// A group of a form: an optional header above a card holding the rows.
ColumnLayout {
    id: section
    property string title
    default property alias rows: body.data

    spacing: 6
    Layout.fillWidth: true

    StyledText {
        visible: section.title !== ""
        Layout.leftMargin: 4
        text: section.title
        textStyle: "subheadline"
        font.weight: Font.DemiBold
        secondary: true
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: body.implicitHeight + 24
        radius: 8
        color: Theme.card
        border.width: 1
        border.color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.18)

        ColumnLayout {
            id: body
            x: 14
            y: 12
            width: parent.width - 28
            spacing: 10
        }
    }
}
