import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import SarnVPN.Style
import SarnVPN.ESim

// A label over a value with a round copy button. A press copies the value to the app's clipboard
// and shows "Copied" with a check; each press schedules its own return to "Copy" 1.5 s later.
Item {
    id: row
    property string label
    property string value
    property bool mono: false
    property string copyText: "Copy"
    property string copiedText: "Copied"
    property int pending: 0
    readonly property bool copied: pending > 0
    implicitHeight: layout.implicitHeight + 4
    implicitWidth: 300

    ESimClipboard { id: clipboard }
    Component {
        id: reset
        Timer {
            interval: 1500
            running: true
            onTriggered: {
                row.pending = Math.max(0, row.pending - 1)
                destroy()
            }
        }
    }
    function copy() {
        clipboard.copy(value)
        pending += 1
        reset.createObject(row)
    }

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.topMargin: 2
        anchors.bottomMargin: 2
        spacing: 12
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 3
            StyledText {
                objectName: "copyRowLabel"
                text: row.label
                textStyle: "caption"
                secondary: true
            }
            TextEdit {
                objectName: "copyRowValue"
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                wrapMode: row.mono ? TextEdit.NoWrap : TextEdit.Wrap
                text: row.value
                color: Theme.ink
                clip: true
                font.pixelSize: TextStyles.size("subheadline")
                font.family: row.mono ? "monospace" : Qt.application.font.family
            }
        }
        T.AbstractButton {
            id: button
            objectName: "copyRowButton"
            implicitWidth: 36
            implicitHeight: 36
            Accessible.name: row.copied ? row.copiedText : row.copyText
            onClicked: row.copy()
            background: Rectangle {
                radius: width / 2
                color: Qt.rgba(Theme.brandOnCard.r, Theme.brandOnCard.g, Theme.brandOnCard.b, button.down ? 0.24 : 0.14)
            }
            contentItem: Item {
                Symbol {
                    objectName: "copyRowSymbol"
                    anchors.centerIn: parent
                    name: row.copied ? "checkmark" : "doc.on.doc"
                    size: 14
                    color: Theme.brandOnCard
                }
            }
        }
    }
}
