import QtQuick
import SarnVPN.Style

// A one-line text field on a card row: the text as the owner has it, a placeholder while empty.
Item {
    id: field
    property alias text: input.text
    property alias input: input
    property string placeholder
    property string accessibleName: placeholder
    signal edited(string text)

    implicitHeight: input.implicitHeight + 8
    implicitWidth: 120

    TextInput {
        id: input
        objectName: field.objectName + ".input"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        onTextEdited: field.edited(text)
        color: Theme.ink
        selectionColor: Theme.accentText
        font.pixelSize: TextStyles.size("body")
        clip: true
        inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
        Keys.onReturnPressed: (event) => event.accepted = true
        Keys.onEnterPressed: (event) => event.accepted = true
        Accessible.role: Accessible.EditableText
        Accessible.name: field.accessibleName
    }
    StyledText {
        anchors.fill: input
        visible: input.text === ""
        text: field.placeholder
        color: Theme.inkMuted
        maximumLineCount: 1
        Accessible.ignored: true
    }
}
