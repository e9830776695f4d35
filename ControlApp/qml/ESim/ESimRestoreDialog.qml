import QtQuick
import QtQuick.Controls.Basic
import SarnVPN.Shell
import SarnVPN.Style
import SarnVPN.ESim

// Moves another device's eSIMs here with its access code. Cancel (Done once moved) closes the
// dialog even while the claim runs; the claim still completes and the list reloads.
ShellWindow {
    id: window
    objectName: "restoreWindow"
    readonly property alias restore: st
    title: st.text("Restore eSIMs")
    modality: Qt.WindowModal
    minimumWidth: 520
    minimumHeight: 560
    width: 520
    height: 560
    color: Theme.pageBackground

    ESimRestoreState { id: st }

    Shortcut {
        sequence: "Esc"
        onActivated: window.close()
    }

    Item {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        height: 44
        PushButton {
            objectName: "cancelButton"
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: st.done ? st.text("Done") : st.text("Cancel")
            onClicked: window.close()
        }
        StyledText {
            anchors.centerIn: parent
            text: window.title
            textStyle: "headline"
            Accessible.role: Accessible.Heading
        }
        ESimSpinner {
            objectName: "busySpinner"
            visible: st.busy
            running: visible
            anchors.right: parent.right
            anchors.rightMargin: 20
            anchors.verticalCenter: parent.verticalCenter
        }
        PushButton {
            objectName: "restoreButton"
            visible: !st.busy
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            prominent: true
            enabled: st.canRestore
            text: st.text("Restore")
            onClicked: st.restore()
        }
    }

    Column {
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 20
        ESimListSection {
            width: parent.width
            header: st.text("Access code")
            footer: st.text("Find it on your other phone under My eSIMs › Your access code, or in your receipt email.")
            TextInput {
                id: codeField
                objectName: "codeField"
                width: parent.width
                height: 32
                verticalAlignment: TextInput.AlignVCenter
                clip: true
                color: Theme.ink
                font.family: "monospace"
                font.pixelSize: TextStyles.size("title3")
                selectByMouse: true
                focus: true
                inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                Accessible.name: st.text("Access code")
                text: st.code
                onTextEdited: st.code = text
                // Return does nothing: only the Restore button claims.
                Keys.onReturnPressed: function(event) { event.accepted = true }
                Keys.onEnterPressed: function(event) { event.accepted = true }
                StyledText {
                    anchors.fill: parent
                    verticalAlignment: Text.AlignVCenter
                    visible: codeField.text === ""
                    text: "XXXX-XXXX"
                    font.family: "monospace"
                    font.pixelSize: TextStyles.size("title3")
                    secondary: true
                }
            }
        }
        ESimListSection {
            objectName: "messageSection"
            visible: st.message !== ""
            width: parent.width
            StyledText {
                objectName: "restoreMessage"
                width: parent.width
                text: st.message
                color: st.done ? Theme.green : Theme.orange
                wrapMode: Text.Wrap
                elide: Text.ElideNone
            }
        }
    }
}
