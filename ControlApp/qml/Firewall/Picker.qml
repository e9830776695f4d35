import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Style

// A titled choice among fixed texts; `chosen` reports a pick by its index.
RowLayout {
    id: picker
    property string title
    property var options: []
    property int current: 0
    property string tooltip
    signal chosen(int index)
    spacing: 6

    StyledText { visible: picker.title !== ""; text: picker.title; textStyle: "callout"; opacity: picker.enabled ? 1 : 0.45 }
    ComboBox {
        id: box
        objectName: picker.objectName + ".box"
        Layout.fillWidth: picker.title === ""
        implicitWidth: 150
        model: picker.options
        currentIndex: picker.current
        onActivated: index => picker.chosen(index)
        ToolTip.visible: picker.tooltip !== "" && hovered
        ToolTip.text: picker.tooltip
        rightPadding: 20
        indicator: Symbol {
            x: box.width - width - 6
            anchors.verticalCenter: parent.verticalCenter
            name: "chevron.up.chevron.down"
            size: 10
            color: Theme.secondary
        }
        contentItem: StyledText {
            leftPadding: 8
            text: box.displayText
            textStyle: "callout"
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            implicitHeight: 26
            radius: 6
            color: Theme.card
            border.width: 1
            border.color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.45)
        }
        delegate: ItemDelegate {
            width: box.width
            contentItem: StyledText { text: modelData; textStyle: "callout" }
            highlighted: box.highlightedIndex === index
        }
    }
}
