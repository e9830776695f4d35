import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQml.Models
import SarnVPN.Style

// The question bar: the first waiting app's questions, how many more apps wait, and the two
// answer menus. The name and the host are items of their own, so nothing is read as markup.
Section {
    id: bar
    property var pageState
    readonly property var question: pageState.question
    tint: Qt.rgba(Theme.orange.r, Theme.orange.g, Theme.orange.b, 0.08)

    AppIcon {
        objectName: "questionIcon"
        size: 32
        reference: bar.question.icon ?? ""
        Layout.preferredWidth: 32
        Layout.preferredHeight: 32
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        Row {
            objectName: "questionLine"
            Layout.fillWidth: true
            clip: true
            StyledText { objectName: "questionName"; text: bar.question.name ?? ""; textStyle: "callout"; font.weight: Font.Bold }
            StyledText { text: bar.question.reach ?? ""; textStyle: "callout" }
            StyledText { objectName: "questionHost"; text: bar.question.host ?? ""; textStyle: "callout"; font.weight: Font.Bold }
            StyledText { objectName: "questionRest"; text: bar.question.rest ?? ""; textStyle: "callout" }
        }
        StyledText {
            objectName: "questionDetail"
            text: bar.question.detail ?? ""
            textStyle: "caption"
            secondary: true
            maximumLineCount: 1
            Layout.fillWidth: true
        }
    }
    StyledText {
        objectName: "questionWaiting"
        visible: text !== ""
        text: bar.question.waiting ?? ""
        textStyle: "caption"
        secondary: true
    }
    Repeater {
        model: [false, true]
        delegate: PushButton {
            id: menuButton
            required property bool modelData
            readonly property bool block: modelData
            objectName: block ? "blockMenuButton" : "allowMenuButton"
            text: block ? (bar.question.blockTitle ?? "") : (bar.question.allowTitle ?? "")
            Layout.preferredWidth: 90
            onClicked: menu.open()

            Menu {
                id: menu
                objectName: menuButton.block ? "blockMenu" : "allowMenu"
                y: menuButton.height + 2
                Instantiator {
                    model: menuButton.block ? (bar.question.block ?? []) : (bar.question.allow ?? [])
                    onObjectAdded: (index, object) => menu.insertItem(index, object)
                    onObjectRemoved: (index, object) => menu.removeItem(object)
                    delegate: MenuItem {
                        id: item
                        required property string modelData
                        required property int index
                        objectName: (menuButton.block ? "block." : "allow.") + index
                        text: modelData
                        contentItem: StyledText {
                            leftPadding: 4
                            text: item.text
                            textStyle: "callout"
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Rectangle {
                            color: item.highlighted ? Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.08) : "transparent"
                        }
                        onTriggered: bar.pageState.answer(menuButton.block, index)
                    }
                }
                background: Rectangle {
                    implicitWidth: 220
                    color: Theme.card
                    radius: 6
                    border.width: 1
                    border.color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.45)
                }
            }
        }
    }
}
