import QtQuick
import SarnVPN.Style

// A list section: optional header, the rows on one card, optional footer.
Column {
    id: section
    property string header
    property string footer
    property bool card: true
    default property alias rows: rowsColumn.data
    spacing: 6
    topPadding: 8
    bottomPadding: 8
    StyledText {
        visible: section.header !== ""
        x: 8
        text: section.header
        textStyle: "footnote"
        font.weight: Font.DemiBold
        secondary: true
        Accessible.role: Accessible.Heading
    }
    Rectangle {
        width: section.width
        height: rowsColumn.implicitHeight + 20
        radius: 10
        color: section.card ? Theme.card : "transparent"
        Column {
            id: rowsColumn
            x: 14
            y: 10
            width: parent.width - 28
            spacing: 10
        }
    }
    StyledText {
        visible: section.footer !== ""
        x: 8
        width: section.width - 16
        text: section.footer
        textStyle: "footnote"
        secondary: true
        wrapMode: Text.Wrap
        elide: Text.ElideNone
    }
}
