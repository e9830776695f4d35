import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import SarnVPN.Shell
import SarnVPN.Style

// A menu item drawn with plain text, showing its shortcut.
MenuItem {
    id: item
    property string shortcutText

    leftPadding: 12
    rightPadding: 12

    contentItem: RowLayout {
        spacing: 24
        StyledText {
            Layout.fillWidth: true
            text: item.text
            color: item.highlighted ? Theme.onAccent : Theme.ink
        }
        StyledText {
            visible: item.shortcutText.length > 0
            text: item.shortcutText
            textStyle: "callout"
            color: item.highlighted ? Theme.onAccent : Theme.secondary
        }
    }
    background: Rectangle {
        implicitWidth: 220
        implicitHeight: 30
        color: item.highlighted ? Theme.windowTint : "transparent"
    }
}
