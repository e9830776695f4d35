import QtQuick
import QtQuick.Layouts
import SarnVPN.Style

// Six digit boxes over one invisible text field that takes the typing, so a pasted code lands
// whole. Box i shows the code's i-th character; the current box (while the field has focus) is
// tinted, all six turn red while `failed`.
Item {
    id: boxes
    property string code
    property bool failed: false
    readonly property alias input: field
    signal edited(string text)

    implicitWidth: 6 * 52 + 5 * 8
    implicitHeight: 58

    RowLayout {
        anchors.fill: parent
        spacing: 8
        Accessible.ignored: true
        Repeater {
            model: 6
            delegate: Rectangle {
                required property int index
                readonly property bool current: field.activeFocus && index === Math.min(boxes.code.length, 5)
                objectName: "codeBox." + index
                Layout.fillWidth: true
                Layout.maximumWidth: 52
                Layout.minimumHeight: 58
                Layout.fillHeight: true
                radius: 12
                color: Theme.card
                border.width: boxes.failed || current ? 2 : 1
                border.color: boxes.failed ? Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.7)
                            : current ? Theme.windowTint
                            : Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.1)
                StyledText {
                    anchors.centerIn: parent
                    text: boxes.code.length > index ? boxes.code.charAt(index) : ""
                    textStyle: "title2"
                    font.weight: Font.DemiBold
                    font.family: "monospace"
                    elide: Text.ElideNone
                }
            }
        }
    }
    TextInput {
        id: field
        objectName: "codeField"
        anchors.fill: parent
        opacity: 0.02
        color: "transparent"
        selectionColor: "transparent"
        cursorVisible: false
        inputMethodHints: Qt.ImhDigitsOnly
        text: boxes.code
        // The model keeps only digits: the field shows what it kept.
        onTextEdited: {
            boxes.edited(text)
            text = Qt.binding(() => boxes.code)
        }
        Accessible.name: "Verification code"
    }
    MouseArea {
        anchors.fill: parent
        onClicked: field.forceActiveFocus()
    }
}
