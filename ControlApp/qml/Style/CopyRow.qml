import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import SarnVPN.Style

// A labelled value with a copy button: the label above, the value (monospaced when `mono`) and the
// button beside it. The owner copies on `copyRequested`; the button says "Copied" until the value
// changes or the row is made anew.
Item {
    id: row
    property string label
    property string value
    property bool mono: false
    property string copyText: "Copy"
    property string copiedText: "Copied"
    property bool copied: false
    signal copyRequested()

    implicitWidth: layout.implicitWidth
    implicitHeight: layout.implicitHeight
    onValueChanged: copied = false

    RowLayout {
        id: layout
        anchors.fill: parent
        spacing: 10
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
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
                wrapMode: TextEdit.WrapAnywhere
                text: row.value
                color: Theme.ink
                selectionColor: Theme.windowTint
                selectedTextColor: Theme.onAccent
                font.pixelSize: TextStyles.size("body")
                font.family: row.mono ? "monospace" : Qt.application.font.family
            }
        }
        T.AbstractButton {
            id: copy
            objectName: "copyRowButton"
            implicitWidth: copyLabel.implicitWidth + 34
            implicitHeight: 28
            hoverEnabled: true
            onClicked: {
                row.copyRequested()
                row.copied = true
            }
            background: Rectangle {
                radius: 14
                color: Qt.rgba(Theme.windowTint.r, Theme.windowTint.g, Theme.windowTint.b, copy.down ? 0.24 : copy.hovered ? 0.18 : 0.12)
            }
            contentItem: Item {
                Symbol {
                    id: copySymbol
                    x: 10
                    anchors.verticalCenter: parent.verticalCenter
                    name: "doc.on.doc"
                    size: 13
                    color: Theme.windowTint
                }
                StyledText {
                    id: copyLabel
                    anchors.left: copySymbol.right
                    anchors.leftMargin: 5
                    anchors.verticalCenter: parent.verticalCenter
                    text: row.copied ? row.copiedText : row.copyText
                    textStyle: "footnote"
                    font.weight: Font.DemiBold
                    color: Theme.windowTint
                }
            }
        }
    }
}
