import QtQuick
import QtQuick.Layouts
import SarnVPN.Style

// A section of the account card: its rows on the card colour, an optional footer under them.
ColumnLayout {
    id: section
    property string footer
    default property alias rows: body.data

    Layout.fillWidth: true
    spacing: 6

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: body.implicitHeight + 24
        radius: 10
        color: Theme.card
        ColumnLayout {
            id: body
            x: 16
            y: 12
            width: parent.width - 32
            spacing: 10
        }
    }
    StyledText {
        visible: section.footer !== ""
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        text: section.footer
        textStyle: "footnote"
        secondary: true
        wrapMode: Text.Wrap
        elide: Text.ElideNone
    }
}
