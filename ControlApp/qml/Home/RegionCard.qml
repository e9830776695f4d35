import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Style
import SarnVPN.Home

// The region card: the current server region and, on a click, a popover below it listing
// "Automatic" and the configuration's regions. A pick that changes the choice is reported by
// `picked`; its owner passes it on.
Item {
    id: card
    objectName: "regionCard"
    signal picked(string id)
    readonly property alias regionState: cardState
    readonly property alias popover: popover

    implicitHeight: content.implicitHeight + 28
    implicitWidth: 320

    RegionCardState {
        id: cardState
        onPicked: id => card.picked(id)
    }

    SoftShadow {
        x: -2 * blur
        y: -2 * blur
        width: card.width + 4 * blur
        height: card.height + 4 * blur
        radius: 16
        blur: 8
        offsetY: 2
        strength: 0.06
    }
    Rectangle {
        anchors.fill: parent
        radius: 16
        color: Theme.card
    }

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 14
        anchors.bottomMargin: 14
        spacing: 8

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            StyledText {
                objectName: "regionCaption"
                Layout.fillWidth: true
                text: cardState.caption
                textStyle: "caption"
                secondary: true
            }
            StyledText {
                objectName: "regionLabel"
                Layout.fillWidth: true
                text: cardState.label
                textStyle: "subheadline"
                font.weight: Font.DemiBold
                color: Theme.accentText
                wrapMode: Text.Wrap
                elide: Text.ElideNone
            }
            StyledText {
                objectName: "regionSubtitle"
                Layout.fillWidth: true
                text: cardState.subtitle
                textStyle: "caption2"
                secondary: true
                wrapMode: Text.Wrap
                elide: Text.ElideNone
            }
        }
        Symbol {
            name: "chevron.up.chevron.down"
            size: 11
            color: Theme.secondary
            Accessible.ignored: true
        }
    }

    // Reachable with Tab; Return or Space opens the list.
    activeFocusOnTab: true
    Keys.onReturnPressed: cardState.showSheet = true
    Keys.onEnterPressed: cardState.showSheet = true
    Keys.onSpacePressed: cardState.showSheet = true
    Rectangle {
        anchors.fill: parent
        radius: 16
        color: "transparent"
        border.width: 2
        border.color: Theme.accentMark
        visible: card.activeFocus
    }
    TapHandler {
        onTapped: cardState.showSheet = true
    }
    Accessible.role: Accessible.Button
    Accessible.name: cardState.accessibilityLabel
    Accessible.description: cardState.accessibilityHint
    Accessible.onPressAction: cardState.showSheet = true

    Connections {
        target: cardState
        function onShowSheetChanged() {
            if (cardState.showSheet) popover.open()
            else popover.close()
        }
    }

    Popup {
        id: popover
        objectName: "regionPopover"
        y: card.height + 8
        x: (card.width - width) / 2
        width: cardState.popoverWidth
        height: cardState.popoverHeight
        padding: 0
        modal: false
        focus: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onClosed: cardState.showSheet = false

        background: Item {
            SoftShadow {
                x: -2 * blur
                y: -2 * blur
                width: parent.width + 4 * blur
                height: parent.height + 4 * blur
                radius: 12
                blur: 12
                offsetY: 4
                strength: 0.16
            }
            // In the dark the shadow hardly shows: a lifted fill and a clear edge set the list
            // apart from the cards beneath it.
            Rectangle {
                objectName: "popoverFill"
                anchors.fill: parent
                radius: 12
                color: Theme.dark ? Qt.tint(Theme.card, Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.08)) : Theme.card
                border.width: Theme.dark ? 1 : 0
                border.color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.7)
            }
        }

        contentItem: ListView {
            id: list
            objectName: "regionList"
            clip: true
            topMargin: 8
            bottomMargin: 8
            boundsBehavior: Flickable.StopAtBounds
            model: cardState.rows
            footer: Item {
                width: ListView.view ? ListView.view.width : 0
                height: cardState.emptyListNote.length > 0 ? 44 : 0
                visible: height > 0
                StyledText {
                    objectName: "regionEmptyNote"
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    text: cardState.emptyListNote
                    textStyle: "caption"
                    secondary: true
                    wrapMode: Text.Wrap
                    verticalAlignment: Text.AlignVCenter
                }
            }
            ScrollBar.vertical: ScrollBar {
                objectName: "regionScrollBar"
                policy: list.contentHeight + 16 > list.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }
            delegate: Rectangle {
                id: row
                required property var modelData
                required property int index
                objectName: "regionRow." + modelData.id
                width: ListView.view.width
                height: cardState.rowHeight
                color: hover.hovered ? Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.06) : "transparent"

                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    spacing: 8
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        StyledText {
                            Layout.fillWidth: true
                            text: row.modelData.title
                        }
                        StyledText {
                            Layout.fillWidth: true
                            text: row.modelData.subtitle
                            textStyle: "caption"
                            secondary: true
                        }
                    }
                    Symbol {
                        objectName: "checkmark"
                        visible: row.modelData.checked
                        name: "checkmark"
                        size: 14
                        color: Theme.accentMark
                        Accessible.ignored: true
                    }
                }
                HoverHandler { id: hover }
                TapHandler { onTapped: cardState.pick(row.modelData.id) }
                Accessible.role: Accessible.Button
                Accessible.name: row.modelData.title
                Accessible.selected: row.modelData.checked
                Accessible.onPressAction: cardState.pick(row.modelData.id)
            }
        }
    }
}
