import QtQuick
import QtQuick.Layouts
import SarnVPN.Style

// One card of the Timeline page: title, subtitle and content, or the empty text instead of it.
Rectangle {
    id: card
    property string title
    property string subtitle
    property string emptyText
    property bool empty: false
    default property alias content: body.data

    Layout.fillWidth: true
    Layout.preferredWidth: 1
    Layout.alignment: Qt.AlignTop
    implicitHeight: column.implicitHeight + 32
    radius: 14
    color: Theme.card

    ColumnLayout {
        id: column
        x: 16
        y: 16
        width: card.width - 32
        spacing: 8
        StyledText { Layout.fillWidth: true; text: card.title; textStyle: "headline" }
        StyledText { Layout.fillWidth: true; text: card.subtitle; textStyle: "caption"; secondary: true }
        Item {
            id: body
            visible: !card.empty
            Layout.fillWidth: true
            Layout.preferredHeight: childrenRect.height
        }
        StyledText {
            visible: card.empty
            Layout.fillWidth: true
            Layout.minimumHeight: 80
            text: card.emptyText
            secondary: true
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }
}
