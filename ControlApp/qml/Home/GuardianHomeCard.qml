import QtQuick
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Guardian

// The Guardian summary card of the home page: a stand-in with the protection's name, today's
// blocked count while protection runs, "See all", and the newest three notices of the feed, which
// polls only while the card is on screen; the Guardian centre gives it its final look.
Item {
    id: card
    objectName: "guardianCard"
    property string name
    property bool connected: false
    property string blockedText
    property string seeAllText
    signal seeAll()
    readonly property alias feed: feedState

    GuardianFeedState {
        id: feedState
        active: card.visible && card.Window.window !== null && card.Window.window.visible
    }

    implicitHeight: column.implicitHeight + 28
    Rectangle {
        anchors.fill: parent
        radius: 16
        color: Theme.card
    }
    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 14
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 10
        RowLayout {
            id: layout
            Layout.fillWidth: true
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
        Repeater {
            model: feedState.notices
            delegate: RowLayout {
                id: noticeRow
                required property var modelData
                required property int index
                objectName: "guardianNotice" + index
                Layout.fillWidth: true
                spacing: 10
                Rectangle {
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: 5
                    implicitWidth: 8
                    implicitHeight: 8
                    radius: 4
                    color: noticeRow.modelData.kind === "blocked" ? Theme.error
                         : noticeRow.modelData.kind === "flagged" ? Theme.orange : Theme.inkMuted
                    Accessible.ignored: true
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 1
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        StyledText {
                            objectName: "noticeHost"
                            Layout.fillWidth: true
                            text: noticeRow.modelData.host
                            textStyle: "subheadline"
                            font.weight: Font.DemiBold
                            elide: Text.ElideMiddle
                        }
                        StyledText {
                            objectName: "noticeTime"
                            text: noticeRow.modelData.time
                            textStyle: "caption"
                            secondary: true
                            elide: Text.ElideNone
                        }
                    }
                    StyledText {
                        objectName: "noticeDetail"
                        Layout.fillWidth: true
                        text: noticeRow.modelData.line
                        textStyle: "caption"
                        secondary: true
                    }
                }
            }
        }
    }
}
