import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import SarnVPN.Style
import SarnVPN.Settings
import SarnVPN.Firewall
import SarnVPN.GuardianHome

// The home page's protection card: the state of protection, today's blocked count and the Guardian
// switch; while protection runs with the switch on, the latest notices with Ask and "See all". A
// notice opens its detail sheet. The feed refreshes only while the card is on screen.
Item {
    id: root
    objectName: "guardianCard"
    property bool connected: false
    property int blockedToday: 0
    property bool paneShown: false
    signal seeAll()
    readonly property alias cardState: st
    property int detailIndex: -1
    property bool asking: false

    GuardianHomeCardState {
        id: st
        connected: root.connected
        blockedToday: root.blockedToday
        paneShown: root.paneShown
        shown: root.visible && root.Window.window !== null && root.Window.window.visible
        onSeeAll: root.seeAll()
    }

    // A small pill-shaped control of the card: semibold caption text in the brand's text colour.
    component PillButton: T.Button {
        id: pill
        property string symbol
        horizontalPadding: 10
        verticalPadding: 3
        implicitWidth: implicitContentWidth + leftPadding + rightPadding
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        hoverEnabled: true
        Accessible.name: text
        contentItem: Row {
            spacing: 4
            opacity: pill.down ? 0.55 : pill.hovered ? 0.8 : 1
            Symbol {
                visible: pill.symbol !== ""
                anchors.verticalCenter: parent.verticalCenter
                name: pill.symbol
                size: 12
                color: Theme.brandOnCard
            }
            StyledText {
                anchors.verticalCenter: parent.verticalCenter
                text: pill.text
                textStyle: "caption"
                font.weight: Font.DemiBold
                color: Theme.brandOnCard
                elide: Text.ElideNone
            }
        }
        background: Rectangle {
            radius: height / 2
            color: Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, pill.hovered ? 0.14 : 0.08)
        }
    }

    implicitHeight: column.implicitHeight + 24
    Rectangle {
        anchors.fill: parent
        radius: 18
        color: Theme.card
    }
    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Rectangle {
                objectName: "guardianCardIcon"
                readonly property color tint: st.active ? Theme.green : Theme.inkMuted
                implicitWidth: 32
                implicitHeight: 32
                radius: 10
                color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)
                Accessible.ignored: true
                Symbol {
                    objectName: "guardianCardSymbol"
                    anchors.centerIn: parent
                    name: st.icon
                    size: 17
                    color: st.active ? Theme.success : Theme.inkMuted
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.rightMargin: 6
                spacing: 1
                StyledText {
                    objectName: "guardianCardTitle"
                    Layout.fillWidth: true
                    text: st.title
                    textStyle: "headline"
                }
                StyledText {
                    objectName: "guardianCardStatus"
                    Layout.fillWidth: true
                    text: st.status
                    textStyle: "footnote"
                    color: Theme.inkMuted
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                }
            }
            ColumnLayout {
                objectName: "guardianCardCountBlock"
                visible: st.showsCount
                spacing: 0
                Accessible.role: Accessible.StaticText
                Accessible.name: st.count + " " + st.countCaption
                StyledText {
                    objectName: "guardianCardCount"
                    Layout.alignment: Qt.AlignRight
                    text: st.count
                    textStyle: "title3"
                    font.weight: Font.Bold
                    elide: Text.ElideNone
                    Accessible.ignored: true
                }
                StyledText {
                    objectName: "guardianCardCountCaption"
                    Layout.alignment: Qt.AlignRight
                    text: st.countCaption
                    textStyle: "caption2"
                    color: Theme.inkMuted
                    elide: Text.ElideNone
                    Accessible.ignored: true
                }
            }
            SettingsToggle {
                objectName: "guardianSwitch"
                Layout.fillWidth: false
                on: st.on
                enabled: st.switchEnabled
                tint: Theme.brand
                Accessible.name: st.title
                onFlipped: (on) => st.setOn(on)
            }
        }

        ColumnLayout {
            objectName: "guardianNotices"
            visible: st.showsNotices
            Layout.fillWidth: true
            spacing: 10
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 2
                spacing: 8
                StyledText {
                    objectName: "guardianLatest"
                    visible: st.rows.length > 0
                    text: st.latestTitle
                    textStyle: "caption"
                    font.weight: Font.DemiBold
                    color: Theme.inkMuted
                    elide: Text.ElideNone
                }
                Item { Layout.fillWidth: true }
                PillButton {
                    objectName: "guardianAsk"
                    symbol: "bubble.left.and.text.bubble.right"
                    text: st.askTitle
                    onClicked: root.asking = true
                }
                PillButton {
                    objectName: "seeAll"
                    visible: st.rows.length > 0
                    text: st.seeAllTitle
                    onClicked: st.pressSeeAll()
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    model: st.rows
                    delegate: T.AbstractButton {
                        id: noticeRow
                        required property var modelData
                        required property int index
                        objectName: "guardianNotice" + index
                        Layout.fillWidth: true
                        implicitHeight: rowLayout.implicitHeight
                        hoverEnabled: true
                        Accessible.role: Accessible.Button
                        Accessible.name: modelData.title + " " + modelData.detail + ", " + modelData.time
                        onClicked: root.detailIndex = modelData.index
                        RowLayout {
                            id: rowLayout
                            anchors.left: parent.left
                            anchors.right: parent.right
                            spacing: 10
                            opacity: noticeRow.down ? 0.6 : 1
                            Item {
                                implicitWidth: 20
                                implicitHeight: 14
                                Accessible.ignored: true
                                Symbol {
                                    anchors.centerIn: parent
                                    name: noticeRow.modelData.symbol
                                    size: 13
                                    color: Theme.named(noticeRow.modelData.tone, Theme.dark)
                                }
                            }
                            StyledText {
                                objectName: "noticeTitle"
                                // The host gets its room first; the detail takes what is left.
                                Layout.fillWidth: true
                                Layout.preferredWidth: implicitWidth
                                Layout.maximumWidth: implicitWidth
                                Layout.minimumWidth: Math.min(implicitWidth, 60)
                                text: noticeRow.modelData.title
                                textStyle: "footnote"
                                font.weight: Font.DemiBold
                                elide: Text.ElideMiddle
                            }
                            StyledText {
                                objectName: "noticeDetail"
                                Layout.fillWidth: true
                                Layout.preferredWidth: 0
                                Layout.minimumWidth: 0
                                text: noticeRow.modelData.detail
                                textStyle: "footnote"
                                color: Theme.inkMuted
                            }
                            StyledText {
                                objectName: "noticeTime"
                                Layout.leftMargin: 4
                                text: noticeRow.modelData.time
                                textStyle: "caption2"
                                color: Theme.inkMuted
                                elide: Text.ElideNone
                            }
                        }
                    }
                }
            }
        }
    }

    // The notice's detail while one is chosen; closing it clears the choice.
    Loader {
        active: root.detailIndex >= 0
        sourceComponent: GuardianNoticeDetailWindow {
            transientParent: root.Window.window
            card: st
            index: root.detailIndex
            visible: true
            onClosing: root.detailIndex = -1
        }
    }
    // The assistant's sheet while asking.
    Loader {
        active: root.asking
        sourceComponent: AskSheetWindow {
            transientParent: root.Window.window
            visible: true
            onClosing: root.asking = false
        }
    }
}
