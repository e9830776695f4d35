import QtQuick
import QtQuick.Layouts
import SarnVPN.Style

// The Guardian summary card of the home page: a stand-in with the protection's name, today's
// blocked count while protection runs, and "See all", until the Guardian centre fills it.
Item {
    id: card
    objectName: "guardianCard"
    property string name
    property bool connected: false
    property string blockedText
    property string seeAllText
    signal seeAll()

    implicitHeight: layout.implicitHeight + 28
    Rectangle {
        anchors.fill: parent
        radius: 16
        color: Theme.card
    }
    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.margins: 14
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 10
        Symbol {
            name: "checkmark.shield.fill"
            size: 20
            color: card.connected ? Theme.success : Theme.inkMuted
            Accessible.ignored: true
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            StyledText {
                Layout.fillWidth: true
                text: card.name
                textStyle: "headline"
            }
            StyledText {
                objectName: "guardianCardCount"
                Layout.fillWidth: true
                visible: card.connected
                text: card.blockedText
                textStyle: "subheadline"
                secondary: true
            }
        }
        StyledText {
            objectName: "seeAll"
            text: card.seeAllText
            elide: Text.ElideNone
            textStyle: "subheadline"
            font.weight: Font.DemiBold
            color: Theme.accentText
            TapHandler { onTapped: card.seeAll() }
            Accessible.role: Accessible.Button
            Accessible.name: text
            Accessible.onPressAction: card.seeAll()
        }
    }
}
