import QtQuick
import QtQuick.Layouts
import SarnVPN.Style

// A travel add-on tile: its symbol on a faint brand square, then its title and line at the bottom.
Item {
    id: tile
    property string icon
    property string title
    property string line
    signal clicked()

    implicitHeight: Math.max(96, column.implicitHeight + 24)
    Rectangle {
        anchors.fill: parent
        radius: 16
        color: Theme.card
    }
    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8
        Rectangle {
            width: 32
            height: 32
            radius: 10
            color: Qt.rgba(Theme.crimson.r, Theme.crimson.g, Theme.crimson.b, 0.12)
            Symbol {
                anchors.centerIn: parent
                name: tile.icon
                size: 17
                color: Theme.accentMark
            }
        }
        Item { Layout.fillHeight: true }
        StyledText {
            Layout.fillWidth: true
            text: tile.title
            textStyle: "subheadline"
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
            maximumLineCount: 2
        }
        StyledText {
            Layout.fillWidth: true
            text: tile.line
            textStyle: "footnote"
            color: Theme.inkMuted
            wrapMode: Text.Wrap
            maximumLineCount: 2
        }
    }
    // Reachable with Tab; Return or Space opens it.
    activeFocusOnTab: true
    Keys.onReturnPressed: tile.clicked()
    Keys.onEnterPressed: tile.clicked()
    Keys.onSpacePressed: tile.clicked()
    Rectangle {
        anchors.fill: parent
        radius: 16
        color: "transparent"
        border.width: 2
        border.color: Theme.accentMark
        visible: tile.activeFocus
    }
    TapHandler { onTapped: tile.clicked() }
    Accessible.role: Accessible.Button
    Accessible.name: title + ", " + line
    Accessible.onPressAction: tile.clicked()
}
