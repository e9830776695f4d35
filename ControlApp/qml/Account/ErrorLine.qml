import QtQuick
import QtQuick.Layouts
import SarnVPN.Style

// The sheet's error line: a mark and the message in red, centred; absent without a message.
Item {
    id: line
    property string text
    visible: text !== ""
    Layout.fillWidth: true
    implicitHeight: words.implicitHeight

    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 5
        width: Math.min(implicitWidth, line.width)
        Symbol {
            id: mark
            name: "exclamationmark.circle.fill"
            size: 13
            color: Theme.error
            y: 1
        }
        StyledText {
            id: words
            objectName: "errorText"
            width: Math.min(implicitWidth, line.width - mark.width - 5)
            text: line.text
            textStyle: "footnote"
            color: Theme.error
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            Accessible.role: Accessible.StaticText
        }
    }
}
