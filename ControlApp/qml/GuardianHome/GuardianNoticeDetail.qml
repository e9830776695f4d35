import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import SarnVPN.Style
import SarnVPN.Guardian
import SarnVPN.GuardianHome

// What is known about one notice's destination (its verdict, who runs it, when it happened) and
// the two decisions about it, Trust and Block, each toggling its own rule.
Rectangle {
    id: page
    property alias card: ds.card
    property alias index: ds.index
    readonly property alias detailState: ds
    // Set by a presenter that has no card: the notice to show (see GuardianNoticeDetailState.showNotice).
    property var notice: ({})
    signal dismissed()

    objectName: "noticeDetail"
    color: Theme.pageBackground
    focus: true
    Keys.onReturnPressed: page.dismissed()
    Keys.onEnterPressed: page.dismissed()
    Keys.onEscapePressed: page.dismissed()

    GuardianNoticeDetailState { id: ds; notice: page.notice }

    // A row of the decisions section: its symbol and label in the row's colour.
    component ActionRow: T.AbstractButton {
        id: action
        property string symbol
        property color tint: Theme.ink
        property color symbolTint: tint
        Layout.fillWidth: true
        implicitHeight: 40
        hoverEnabled: true
        Accessible.role: Accessible.Button
        Accessible.name: text
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            spacing: 10
            opacity: action.down ? 0.55 : action.hovered ? 0.8 : 1
            Symbol {
                name: action.symbol
                size: 15
                color: action.symbolTint
                Accessible.ignored: true
            }
            StyledText {
                Layout.fillWidth: true
                text: action.text
                color: action.tint
                Accessible.ignored: true
            }
        }
    }

    // The toolbar: the title and "Done" in the confirmation place.
    Item {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        height: 40
        StyledText {
            anchors.left: parent.left
            anchors.right: done.left
            anchors.leftMargin: 20
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: ds.title
            textStyle: "headline"
            Accessible.role: Accessible.Heading
        }
        PushButton {
            id: done
            objectName: "detailDone"
            anchors.right: parent.right
            anchors.rightMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            prominent: true
            text: ds.doneLabel
            onClicked: page.dismissed()
        }
    }

    InsetListPage {
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        model: 0
        header: ColumnLayout {
            width: ListView.view ? ListView.view.width : 0
            spacing: 8

            // The destination.
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: about.implicitHeight + 2 * 14
                radius: 10
                color: Theme.card
                ColumnLayout {
                    id: about
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 14
                    spacing: 6
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        StyledText {
                            objectName: "detailHost"
                            Layout.fillWidth: true
                            // Whole pixels: a width cut below the text's own would wrap its last letter.
                            Layout.maximumWidth: Math.ceil(implicitWidth)
                            text: ds.host
                            textStyle: "headline"
                            wrapMode: Text.WrapAnywhere
                            maximumLineCount: 2
                        }
                        GuardianPill {
                            objectName: "detailPill"
                            visible: ds.hasPill
                            text: ds.pillLabel
                            tint: Theme.named(ds.pillTone, Theme.dark)
                        }
                        Item { Layout.fillWidth: true }
                    }
                    StyledText {
                        objectName: "detailHeadline"
                        Layout.fillWidth: true
                        text: ds.headline
                        textStyle: "subheadline"
                        font.weight: Font.DemiBold
                        color: Theme.ink
                        opacity: 0.9
                        wrapMode: Text.Wrap
                        maximumLineCount: 4
                    }
                    GuardianContextLines {
                        Layout.fillWidth: true
                        lines: ds.contextLines
                    }
                    StyledText {
                        objectName: "detailSummary"
                        Layout.fillWidth: true
                        visible: ds.summary !== ""
                        text: ds.summary
                        textStyle: "footnote"
                        color: Theme.inkMuted
                    }
                    StyledText {
                        objectName: "detailTime"
                        Layout.fillWidth: true
                        text: ds.timeAgo
                        textStyle: "footnote"
                        color: Theme.inkMuted
                    }
                }
            }

            // The decisions.
            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: 12
                implicitHeight: actions.implicitHeight
                radius: 10
                color: Theme.card
                ColumnLayout {
                    id: actions
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 0
                    ActionRow {
                        objectName: "detailTrust"
                        symbol: "checkmark.shield"
                        text: ds.trustLabel
                        symbolTint: Theme.success
                        onClicked: ds.trust()
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        Layout.leftMargin: 14
                        implicitHeight: 1
                        color: Qt.rgba(Theme.inkMuted.r, Theme.inkMuted.g, Theme.inkMuted.b, 0.2)
                    }
                    ActionRow {
                        objectName: "detailBlock"
                        symbol: "hand.raised.fill"
                        text: ds.blockLabel
                        tint: Theme.named("red", Theme.dark)
                        onClicked: ds.block()
                    }
                }
            }
            StyledText {
                objectName: "detailFooter"
                Layout.fillWidth: true
                Layout.leftMargin: 14
                Layout.rightMargin: 14
                text: ds.footer
                textStyle: "footnote"
                color: Theme.inkMuted
                wrapMode: Text.Wrap
            }
        }
    }
}
